/*
 * Finds the parts of a clip that hold speech, cuts them out, and later moves times measured in the
 * shortened audio back to the original clip. Window probabilities become padded sample ranges, the
 * ranges select the audio to keep, and the same ranges later undo the cut. Nothing is stored
 * between calls, so the caller must keep the chunk list, in ascending order, and pass it unchanged
 * to both collect_chunks() and restore_timestamps().
 */
#include "ombrel/engines/whisper/vad.h"

#include <algorithm>
#include <cmath>

#include "ombrel/engines/whisper/audio.h"
#include "ombrel/engines/whisper/silero.h"
#include "ombrel/engines/whisper/whisper.h"

namespace ombrel::whisper {

std::vector<float> energy_speech_probs(const std::vector<float>& audio) {
    // 1000 samples give 2 windows and 1024 give 3, the last one empty. Empty audio still gives 1,
    // so the percentile lookup below has an element to read.
    const std::size_t windows = audio.size() / VAD_WINDOW + 1;
    std::vector<float> db(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        double sum = 0.0;
        for (std::size_t i = w * VAD_WINDOW; i < std::min(audio.size(), (w + 1) * VAD_WINDOW); ++i) {
            sum += static_cast<double>(audio[i]) * audio[i];
        }
        // Dividing by the full window treats a short last window as zero-padded. The small
        // constant keeps the logarithm finite: pure silence comes out at -200 dB.
        db[w] = static_cast<float>(10.0 * std::log10(sum / VAD_WINDOW + 1e-20));
    }
    // Noise floor: the quietest tenth of the clip, but never above -45 dBFS so that a clip that
    // is speech from end to end still counts as speech.
    std::vector<float> sorted(db);
    std::sort(sorted.begin(), sorted.end());
    const float floor_db = std::min(sorted[sorted.size() / 10], -45.0f);
    // The threshold stays between -50 and -35 dB. A floor of -70 gives -50 and a floor of -50
    // gives -40.
    const float threshold_db = std::max(floor_db + 10.0f, -50.0f);
    std::vector<float> probs(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        // Logistic curve that is 0.5 at the threshold; a window 4 dB above it scores about 0.88.
        probs[w] = 1.0f / (1.0f + std::exp(-(db[w] - threshold_db) / 2.0f));
    }
    return probs;
}

std::vector<SpeechChunk> speech_timestamps_from_probs(const std::vector<float>& probs, long long audio_samples,
                                                      const VadOptions& o) {
    const double rate = SAMPLE_RATE;
    const double min_speech = rate * o.min_speech_duration_ms / 1000.0;
    const double pad = rate * o.speech_pad_ms / 1000.0;
    const double min_silence = rate * o.min_silence_duration_ms / 1000.0;
    // A default threshold of 0.5 gives 0.35. Probabilities between the two values change nothing,
    // so small dips do not end speech.
    const float neg = o.neg_threshold < 0.0f ? std::max(o.threshold - 0.15f, 0.01f) : o.neg_threshold;
    std::vector<SpeechChunk> speeches;
    bool triggered = false;
    SpeechChunk current;
    bool have_current = false;
    // Start of the pending pause, with 0 meaning none. That is unambiguous because a pause can
    // only follow a speech window, so it starts at 512 or later.
    long long temp_end = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
        const long long w = static_cast<long long>(i) * VAD_WINDOW;
        const float p = probs[i];
        if (p >= o.threshold && temp_end != 0) {
            temp_end = 0;
        }
        if (p >= o.threshold && !triggered) {
            triggered = true;
            current.start = w;
            have_current = true;
            continue;
        }
        if (p < neg && triggered) {
            if (temp_end == 0) {
                temp_end = w;
            }
            // At 500 ms the pause must reach 8000 samples, so speech closes 16 windows (8192
            // samples) after the pause began.
            if (static_cast<double>(w - temp_end) < min_silence) {
                continue;
            }
            // Speech ends where the pause began, not where it was confirmed.
            current.end = temp_end;
            if (static_cast<double>(current.end - current.start) > min_speech) {
                speeches.push_back(current);
            }
            have_current = false;
            temp_end = 0;
            triggered = false;
        }
    }
    // Speech still open at the end runs to the last sample, including a pause too short to have
    // closed it.
    if (have_current && static_cast<double>(audio_samples - current.start) > min_speech) {
        current.end = audio_samples;
        speeches.push_back(current);
    }
    for (std::size_t i = 0; i < speeches.size(); ++i) {
        auto& s = speeches[i];
        // Only the first start is padded here; later starts are moved while handling the chunk
        // before them, so each gap is measured before padding.
        if (i == 0) {
            s.start = static_cast<long long>(std::max(0.0, static_cast<double>(s.start) - pad));
        }
        if (i + 1 != speeches.size()) {
            const long long silence = speeches[i + 1].start - s.end;
            // A gap too small for both pads is shared, so chunks never overlap. With 6400 samples
            // of padding, a gap of 12000 gives 6000 to each side.
            if (static_cast<double>(silence) < 2 * pad) {
                s.end += silence / 2;
                speeches[i + 1].start = std::max(0LL, speeches[i + 1].start - silence / 2);
            } else {
                s.end = static_cast<long long>(std::min(static_cast<double>(audio_samples), s.end + pad));
                speeches[i + 1].start = static_cast<long long>(std::max(0.0, speeches[i + 1].start - pad));
            }
        } else {
            s.end = static_cast<long long>(std::min(static_cast<double>(audio_samples), s.end + pad));
        }
    }
    return speeches;
}

std::vector<SpeechChunk> get_speech_timestamps(const std::vector<float>& audio, const VadOptions& options,
                                               const SileroVad* model) {
    // Both sources yield one probability per 512-sample window, so the segmentation does not
    // depend on which one ran.
    return speech_timestamps_from_probs(model != nullptr ? model->speech_probs(audio) : energy_speech_probs(audio),
                                        static_cast<long long>(audio.size()), options);
}

std::vector<float> collect_chunks(const std::vector<float>& audio, const std::vector<SpeechChunk>& chunks) {
    std::vector<float> out;
    for (const auto& c : chunks) {
        const auto b =
            static_cast<std::size_t>(std::clamp<long long>(c.start, 0, static_cast<long long>(audio.size())));
        // Clamping both ends makes a chunk outside the audio contribute nothing.
        const auto e = static_cast<std::size_t>(std::clamp<long long>(c.end, 0, static_cast<long long>(audio.size())));
        if (e > b) {
            out.insert(out.end(), audio.begin() + static_cast<std::ptrdiff_t>(b),
                       audio.begin() + static_cast<std::ptrdiff_t>(e));
        }
    }
    return out;
}

double original_time(const std::vector<SpeechChunk>& chunks, double t, bool is_end) {
    if (chunks.empty()) {
        return t;
    }
    std::vector<long long> chunk_end;
    std::vector<double> silence_before;
    long long previous_end = 0;
    long long silent = 0;
    for (const auto& c : chunks) {
        // Running total of removed samples. Chunks 16000-32000 and 48000-64000 end at 16000 and
        // 32000 in the joined audio, with 1 s and 2 s removed before them.
        silent += c.start - previous_end;
        previous_end = c.end;
        chunk_end.push_back(c.end - silent);
        silence_before.push_back(static_cast<double>(silent) / SAMPLE_RATE);
    }
    const auto sample = static_cast<long long>(t * SAMPLE_RATE);
    std::size_t index = 0;
    auto exact = std::find(chunk_end.begin(), chunk_end.end(), sample);
    // A time on a seam belongs to both chunks. In that example 1.0 s as an end maps to 2.0 s, the
    // close of the first chunk, but as a start to 3.0 s, the opening of the second.
    if (is_end && exact != chunk_end.end()) {
        index = static_cast<std::size_t>(exact - chunk_end.begin());
    } else {
        // Times past the joined audio use the last chunk's offset.
        index = std::min(
            static_cast<std::size_t>(std::upper_bound(chunk_end.begin(), chunk_end.end(), sample) - chunk_end.begin()),
            chunk_end.size() - 1);
    }
    return std::nearbyint((silence_before[index] + t) * 100.0) / 100.0;
}

// Edits the segments in place, so it must run once per result; a second call would add the removed
// silence again.
void restore_timestamps(std::vector<Segment>& segments, const std::vector<SpeechChunk>& chunks) {
    for (auto& s : segments) {
        s.start = original_time(chunks, s.start, false);
        s.end = original_time(chunks, s.end, true);
    }
}

}  // namespace ombrel::whisper
