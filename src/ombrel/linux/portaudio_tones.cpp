/*
 * Plays 16-bit PCM WAV files and returns once they have been played or have failed. Each file is
 * parsed into a view of its samples, neighbouring files of one format are grouped, and each group
 * goes to the sound server or, if that gives no answer, to one blocking PortAudio stream. The API
 * lock covers opening, starting and closing but not the writes.
 */
#include "ombrel/linux/portaudio_tones.h"

#include <portaudio.h>

#include <cstring>
#include <optional>

#include "ombrel/linux/portaudio_session.h"
#include "ombrel/linux/pulse_sources.h"

namespace ombrel::linux_platform {

namespace {

// Owns nothing: data points into the caller's WAV bytes, which must outlive playback.
struct Pcm {
    int channels = 0;
    int rate = 0;
    const std::uint8_t* data = nullptr;
    std::size_t frames = 0;
};

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened before the shift, since an int could not hold 0x80 << 24. Bytes 44
    // AC 00 00 give 44100.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Walks the RIFF chunks to "fmt " and "data"; only 16-bit PCM is accepted.
std::optional<Pcm> parse(const std::vector<std::uint8_t>& wav) {
    if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 || std::memcmp(wav.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    Pcm pcm;
    bool have_fmt = false;
    std::size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        const std::uint8_t* chunk = wav.data() + pos;
        std::size_t size = le32(chunk + 4);
        std::size_t body = pos + 8;
        std::size_t available = wav.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && size <= available) {
            if (le16(chunk + 8) != 1 || le16(chunk + 22) != 16) {
                return std::nullopt;
            }
            pcm.channels = le16(chunk + 10);
            pcm.rate = static_cast<int>(le32(chunk + 12));
            have_fmt = pcm.channels > 0 && pcm.rate > 0;
        } else if (std::memcmp(chunk, "data", 4) == 0 && have_fmt) {
            // A data chunk that claims more than the file holds is cut to what is there. Partial
            // frames are dropped: 10 bytes of stereo are 10 / 4 = 2 frames.
            size = std::min(size, available);
            pcm.data = wav.data() + body;
            pcm.frames = size / (2 * static_cast<std::size_t>(pcm.channels));
            return pcm;
        }
        if (size > available) {
            return std::nullopt;
        }
        // RIFF pads odd chunks to an even length: a body at 20 with size 5 puts the next chunk at
        // 26.
        pos = body + size + (size & 1);
    }
    return std::nullopt;
}

// All parts must share the first one's rate and channel count, which set up the stream; play_wavs
// sees to that.
bool play_all(const std::vector<Pcm>& parts) {
    if (parts.empty()) {
        return true;
    }
    std::vector<PcmChunk> chunks;
    for (const Pcm& p : parts) {
        chunks.push_back(PcmChunk{p.data, p.frames * 2 * static_cast<std::size_t>(p.channels)});
    }
    // An empty optional leads to PortAudio; a false result is final and is not retried there.
    if (std::optional<bool> played = pulse_play(chunks, parts.front().rate, parts.front().channels)) {
        return *played;
    }
    auto lock = portaudio::api_lock();
    std::optional<portaudio::StreamUse> use;
    try {
        use.emplace(lock);
    } catch (const portaudio::Error&) {
        return false;
    }
    PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    auto fail = [&] {
        lock.unlock();  // the stream use must end without the API lock held
        use.reset();
        return false;
    };
    if (info == nullptr) {
        return fail();
    }
    PaStreamParameters out{};
    out.device = device;
    out.channelCount = parts.front().channels;
    out.sampleFormat = paInt16;
    out.suggestedLatency = info->defaultHighOutputLatency;
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, nullptr, &out, parts.front().rate, paFramesPerBufferUnspecified, paNoFlag, nullptr,
                      nullptr) != paNoError) {
        return fail();
    }
    bool ok = Pa_StartStream(stream) == paNoError;
    // Writes block for as long as the audio lasts, so other PortAudio users must not wait on the
    // lock. The stream use still keeps a re-initialisation away.
    lock.unlock();
    for (const Pcm& p : parts) {
        if (!ok) {
            break;
        }
        PaError err = Pa_WriteStream(stream, p.data, static_cast<unsigned long>(p.frames));
        // An underflow means a gap was heard earlier, not that this data was refused, so playback
        // goes on.
        ok = err == paNoError || err == paOutputUnderflowed;
    }
    if (ok) {
        ok = Pa_StopStream(stream) == paNoError;  // drains what was written
    }
    lock.lock();
    // Closing without the stop above, as after a failed write, discards audio still queued.
    Pa_CloseStream(stream);
    lock.unlock();
    use.reset();
    return ok;
}

}  // namespace

bool PortAudioToneOutput::play_wav(const std::vector<std::uint8_t>& wav) {
    return play_wavs({wav});
}

// Formats A, A, B play as one stream for both A files and another for B. A bad file returns false
// at once, leaving the group collected so far unplayed, though earlier groups were already heard.
// An empty list returns true.
bool PortAudioToneOutput::play_wavs(const std::vector<std::vector<std::uint8_t>>& wavs) {
    std::vector<Pcm> parts;
    for (const auto& w : wavs) {
        auto pcm = parse(w);
        if (!pcm) {
            return false;
        }
        if (!parts.empty() && (pcm->rate != parts.front().rate || pcm->channels != parts.front().channels)) {
            // Another format: play what we have, then start again for the rest.
            if (!play_all(parts)) {
                return false;
            }
            parts.clear();
        }
        parts.push_back(*pcm);
    }
    return play_all(parts);
}

}  // namespace ombrel::linux_platform
