#pragma once
// A scripted audio library for the recorder: a default input device at a chosen rate (or none), a
// list of named devices, streams that fail to open on demand, and blocks that the test delivers as
// the library's callback thread would.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrel/capture/recorder.h"

namespace ombrel::fake {

class FakeAudio : public recorder::AudioBackend {
  public:
    // What the test sees of one stream; it outlives the recorder's handle.
    struct Stream {
        explicit Stream(recorder::BlockCallback cb) : callback(std::move(cb)) {}
        bool is_open() {
            std::lock_guard lock(mutex);
            return started && !closed;
        }
        // Delivers a block even after close, as a late callback would (the recorder must drop it).
        void deliver(const std::vector<float>& samples, unsigned long flags = 0) {
            callback(samples.data(), samples.size(), flags);
        }
        recorder::BlockCallback callback;
        std::mutex mutex;
        bool started = false;
        bool closed = false;
    };
    struct Handle : recorder::InputStream {
        explicit Handle(std::shared_ptr<Stream> s) : stream(std::move(s)) {}
        void start() override {
            std::lock_guard lock(stream->mutex);
            stream->started = true;
        }
        void close() override {
            std::lock_guard lock(stream->mutex);
            stream->closed = true;
        }
        std::shared_ptr<Stream> stream;
    };

    recorder::InputDevice default_input() override {
        std::lock_guard lock(mutex_);
        if (native_rate <= 0) {
            throw recorder::AudioError("No default input device");
        }
        return recorder::InputDevice{"fake mic", static_cast<double>(native_rate), "Fake Microphone"};
    }
    std::vector<recorder::InputDevice> list_input_devices() override {
        std::lock_guard lock(mutex_);
        return devices;
    }
    std::unique_ptr<recorder::InputStream> open_input(const std::string& device, int rate, int channels, int frames,
                                                      recorder::BlockCallback callback) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (!device.empty() && std::none_of(devices.begin(), devices.end(),
                                                [&](const recorder::InputDevice& d) { return d.name == device; })) {
                throw recorder::AudioError("No input device named " + device);
            }
            opened_devices.push_back(device);
            opened_rates.push_back(rate);
            last_channels = channels;
            last_frames = frames;
            if (open_failures > 0) {
                --open_failures;
                throw recorder::AudioError("Invalid device");
            }
            hook = on_open;
        }
        if (hook) {
            hook();
        }
        auto s = std::make_shared<Stream>(std::move(callback));
        std::lock_guard lock(mutex_);
        streams.push_back(s);
        return std::make_unique<Handle>(s);
    }
    void refresh() override {
        std::lock_guard lock(mutex_);
        ++refreshes;
    }

    Stream& last_stream() {
        std::lock_guard lock(mutex_);
        return *streams.back();
    }
    int refresh_count() {
        std::lock_guard lock(mutex_);
        return refreshes;
    }

    // Set before the recording starts; read under the backend's own lock.
    int native_rate = 48000;                     // the default device's; none when not positive
    std::vector<recorder::InputDevice> devices;  // what list_input_devices gives
    std::vector<std::string> opened_devices;     // one per open, empty for the default
    int open_failures = 0;
    std::function<void()> on_open;  // runs inside open_input, before the stream exists
    std::vector<int> opened_rates;
    int last_channels = 0;
    int last_frames = 0;
    std::vector<std::shared_ptr<Stream>> streams;

  private:
    std::mutex mutex_;
    int refreshes = 0;
};

}  // namespace ombrel::fake
