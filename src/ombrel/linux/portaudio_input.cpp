/*
 * Lists and opens recording devices, asking the sound server first and falling back to PortAudio.
 * A PortAudio stream counts itself as a session use before it opens and gives that up after it
 * closes, which holds off a re-initialisation meanwhile. Calls into PortAudio run under the
 * session's API lock, while audio blocks arrive through a static callback that forwards them to
 * the owner's function. Session errors are turned into AudioError, so callers handle one type.
 */
#include "ombrel/linux/portaudio_input.h"

#include <portaudio.h>

#include <algorithm>
#include <optional>

#include "ombrel/linux/portaudio_session.h"
#include "ombrel/linux/pulse_sources.h"

namespace ombrel::linux_platform {

// on_block hands PortAudio's flags on without translating them, so a difference in values must
// stop the build.
static_assert(platform::audio_status::INPUT_UNDERFLOW == paInputUnderflow &&
                  platform::audio_status::INPUT_OVERFLOW == paInputOverflow &&
                  platform::audio_status::OUTPUT_UNDERFLOW == paOutputUnderflow &&
                  platform::audio_status::OUTPUT_OVERFLOW == paOutputOverflow &&
                  platform::audio_status::PRIMING_OUTPUT == paPrimingOutput,
              "the status flags pass through unchanged");

namespace {

// The name check matters because find_input compares the name with a std::string, which must not
// be given a null pointer.
bool records(const PaDeviceInfo* info) {
    return info != nullptr && info->maxInputChannels > 0 && info->name != nullptr;
}

// The first device that records under that name; call with PortAudio initialised and locked.
PaDeviceIndex find_input(const std::string& name) {
    for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (records(info) && name == info->name) {
            return i;
        }
    }
    return paNoDevice;
}

class PaInputStream : public platform::AudioInputStream {
  public:
    // On the device named `name`, or on the default input device when `name` is empty.
    PaInputStream(const std::string& name, int rate, int channels, int frames, platform::BlockCallback callback)
        : callback_(std::move(callback)) {
        auto lock = portaudio::api_lock();
        // Initialises PortAudio if needed, so it must come before the device queries. If a later
        // step throws, the local lock is released before this member is destroyed, and the
        // StreamUse destructor can then take the same mutex.
        use_.emplace(lock);
        PaDeviceIndex device = name.empty() ? Pa_GetDefaultInputDevice() : find_input(name);
        if (device == paNoDevice) {
            throw platform::AudioError(name.empty() ? "No default input device" : "No input device named " + name);
        }
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        PaStreamParameters in{};
        in.device = device;
        in.channelCount = channels;
        // Must match the cast to const float* in on_block.
        in.sampleFormat = paFloat32;
        in.suggestedLatency = info != nullptr ? info->defaultLowInputLatency : 0.05;
        PaError err = Pa_OpenStream(&stream_, &in, nullptr, rate, static_cast<unsigned long>(frames), paNoFlag,
                                    &PaInputStream::on_block, this);
        if (err != paNoError) {
            stream_ = nullptr;
            throw platform::AudioError(portaudio::error_text(err));
        }
    }
    ~PaInputStream() override {
        try {
            close();
        } catch (const std::exception&) {
        }
    }
    // After close() the stream pointer is null; PortAudio rejects it and this throws AudioError.
    void start() override {
        auto lock = portaudio::api_lock();
        PaError err = Pa_StartStream(stream_);
        if (err != paNoError) {
            throw platform::AudioError(portaudio::error_text(err));
        }
    }
    void close() override {
        auto lock = portaudio::api_lock();
        if (stream_ == nullptr) {
            return;
        }
        PaStream* s = stream_;
        // Cleared before anything can fail, so a second close(), or the destructor after a close()
        // that threw, does nothing.
        stream_ = nullptr;
        // Stopping a stream that was never started is an error in PortAudio, hence the check.
        // Pa_StopStream waits for the callback to finish while the API lock is held, so the
        // callback must not take that lock.
        PaError stop_err = Pa_IsStreamStopped(s) == 1 ? paNoError : Pa_StopStream(s);
        PaError close_err = Pa_CloseStream(s);
        // The StreamUse destructor locks the same non-recursive mutex, so resetting it with the
        // lock held would deadlock. Errors are thrown only after this, when the stream is closed
        // and the use is given back.
        lock.unlock();
        use_.reset();
        if (stop_err != paNoError) {
            throw platform::AudioError(portaudio::error_text(stop_err));
        }
        if (close_err != paNoError) {
            throw platform::AudioError(portaudio::error_text(close_err));
        }
    }

  private:
    // Runs on PortAudio's own thread. A null input is passed on as zero frames, so the receiver
    // still sees the flags but has no samples to read. Returning paContinue keeps the stream
    // running until close().
    static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags, void* self) {
        static_cast<PaInputStream*>(self)->callback_(static_cast<const float*>(input), input != nullptr ? frames : 0,
                                                     flags);
        return paContinue;
    }

    platform::BlockCallback callback_;
    PaStream* stream_ = nullptr;
    std::optional<portaudio::StreamUse> use_;
};

}  // namespace

platform::InputDevice PortAudioInput::default_input() {
    if (auto source = pulse_default_source()) {
        return *source;
    }
    // Held to the end of the method, because a re-initialisation would invalidate the device info
    // pointer.
    auto lock = portaudio::api_lock();
    try {
        portaudio::ensure_initialised(lock);
    } catch (const portaudio::Error& e) {
        throw platform::AudioError(e.what());
    }
    PaDeviceIndex device = Pa_GetDefaultInputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (info == nullptr) {
        throw platform::AudioError("No default input device");
    }
    std::string name = info->name != nullptr ? info->name : "";
    return platform::InputDevice{name, info->defaultSampleRate, name};
}
std::vector<platform::InputDevice> PortAudioInput::list_input_devices() {
    if (auto sources = pulse_sources()) {
        return std::move(*sources);
    }
    auto lock = portaudio::api_lock();
    try {
        portaudio::ensure_initialised(lock);
    } catch (const portaudio::Error& e) {
        throw platform::AudioError(e.what());
    }
    std::vector<platform::InputDevice> devices;
    // A negative count, PortAudio's way of reporting an error, gives an empty list.
    for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        // If "USB" is at 2 and 5, find_input returns 2 and index 5 is skipped; opening "USB" also
        // picks 2, so the list shows the device that would be used.
        if (records(info) && find_input(info->name) == i) {  // a name twice (two host APIs): the first
            devices.push_back(platform::InputDevice{info->name, info->defaultSampleRate, info->name});
        }
    }
    return devices;
}
std::unique_ptr<platform::AudioInputStream> PortAudioInput::open_input(const std::string& device, int rate,
                                                                       int channels, int frames,
                                                                       platform::BlockCallback callback) {
    if (device.empty()) {
        // The callback is not moved here, because the PortAudio fallback below still needs it when
        // no stream comes back.
        if (auto stream = open_pulse_source("", rate, channels, frames, callback)) {
            return stream;
        }
    } else {
        auto sources = pulse_sources();
        // A name the server does not list goes straight to PortAudio, which may know it as one of
        // its own devices.
        if (sources && std::any_of(sources->begin(), sources->end(),
                                   [&](const platform::InputDevice& d) { return d.name == device; })) {
            if (auto stream = open_pulse_source(device, rate, channels, frames, callback)) {
                return stream;
            }
        }
    }
    try {
        return std::make_unique<PaInputStream>(device, rate, channels, frames, std::move(callback));
    } catch (const portaudio::Error& e) {
        throw platform::AudioError(e.what());
    }
}
void PortAudioInput::refresh() {
    try {
        // Waits for open PortAudio streams, so a caller that keeps one open itself waits out the
        // limit and gets an AudioError.
        portaudio::reinitialise();
    } catch (const portaudio::Error& e) {
        throw platform::AudioError(e.what());
    }
}

}  // namespace ombrel::linux_platform
