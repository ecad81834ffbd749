#include "ombrel/linux/portaudio_input.h"

#include <portaudio.h>

#include <optional>

#include "ombrel/linux/portaudio_session.h"

namespace ombrel::linux_platform {

static_assert(platform::audio_status::INPUT_UNDERFLOW == paInputUnderflow &&
                  platform::audio_status::INPUT_OVERFLOW == paInputOverflow &&
                  platform::audio_status::OUTPUT_UNDERFLOW == paOutputUnderflow &&
                  platform::audio_status::OUTPUT_OVERFLOW == paOutputOverflow &&
                  platform::audio_status::PRIMING_OUTPUT == paPrimingOutput,
              "the status flags pass through unchanged");

namespace {

class PaInputStream : public platform::AudioInputStream {
  public:
    PaInputStream(int rate, int channels, int frames, platform::BlockCallback callback)
        : callback_(std::move(callback)) {
        auto lock = portaudio::api_lock();
        use_.emplace(lock);
        PaDeviceIndex device = Pa_GetDefaultInputDevice();
        if (device == paNoDevice) {
            throw platform::AudioError("No default input device");
        }
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        PaStreamParameters in{};
        in.device = device;
        in.channelCount = channels;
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
        stream_ = nullptr;
        PaError stop_err = Pa_IsStreamStopped(s) == 1 ? paNoError : Pa_StopStream(s);
        PaError close_err = Pa_CloseStream(s);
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
    return platform::InputDevice{info->name != nullptr ? info->name : "", info->defaultSampleRate};
}
std::unique_ptr<platform::AudioInputStream> PortAudioInput::open_input(int rate, int channels, int frames,
                                                                       platform::BlockCallback callback) {
    try {
        return std::make_unique<PaInputStream>(rate, channels, frames, std::move(callback));
    } catch (const portaudio::Error& e) {
        throw platform::AudioError(e.what());
    }
}
void PortAudioInput::refresh() {
    try {
        portaudio::reinitialise();
    } catch (const portaudio::Error& e) {
        throw platform::AudioError(e.what());
    }
}

}  // namespace ombrel::linux_platform
