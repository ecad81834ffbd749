/*
 * Lists recording sources, opens one for capture and plays PCM chunks through libpulse, each over
 * a connection made for that one call or stream. A Connection runs libpulse's event thread; the
 * code connects first, then takes the lock, issues an asynchronous request and sleeps in
 * wait_until() until a callback signals the loop. Captured audio goes the other way: the event
 * thread calls on_read(), which cuts the server's fragments into fixed blocks for the caller's
 * callback. Callbacks write to the waiting function's stack or the stream object, so unfinished
 * requests are cancelled before those go.
 */
#include "ombrel/linux/pulse_sources.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace ombrel::linux_platform {

namespace {

// How long a silent server may keep us waiting: a stopped server accepts the connection and then
// never answers.
constexpr double CONNECT_TIMEOUT_S = 3.0;

// One client connection on its own event thread. Every call on it holds the loop's lock (Lock).
class Connection {
  public:
    // Builds the loop and the client without running a thread or contacting a server; connect()
    // does both.
    Connection() : loop_(pa_threaded_mainloop_new()) {
        if (loop_ == nullptr) {
            throw platform::AudioError("PulseAudio: cannot create the event loop");
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Ombrel");
        if (context_ == nullptr) {
            // A constructor that throws gets no destructor call, so the loop is freed by hand.
            pa_threaded_mainloop_free(loop_);
            throw platform::AudioError("PulseAudio: cannot create a client");
        }
        pa_context_set_state_callback(context_, &Connection::wake, loop_);
    }
    // Call without the lock: stopping joins the event thread, which needs the lock to finish. The
    // disconnect comes while the thread still runs, and under the lock. Once the thread has
    // stopped nothing else touches the context, so the last two calls need no lock; they are all
    // that is left to do when connect() never started the thread.
    ~Connection() {
        if (running_) {
            pa_threaded_mainloop_lock(loop_);
            pa_context_disconnect(context_);
            pa_threaded_mainloop_unlock(loop_);
            pa_threaded_mainloop_stop(loop_);
        }
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Scoped hold on the loop's lock. Declare it after the Connection it locks, so that it is
    // destroyed first and the Connection's destructor finds the lock free. Callbacks on the event
    // thread already run with the lock held and must not take it.
    class Lock {
      public:
        explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    // Connects to the session's server, never starting one. False when none answers. Call without
    // the lock.
    bool connect() {
        // No thread runs yet, so this call needs no lock.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return false;
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return false;
        }
        // Set as soon as the thread runs and before the wait, so that the destructor also
        // disconnects and stops a connection that timed out or was refused.
        running_ = true;
        Lock lock(*this);
        // Any state but the three in-between ones ends the wait, a failure included, so the state
        // is tested again: READY alone is success.
        return wait_until([this] {
                   return pa_context_get_state(context_) != PA_CONTEXT_CONNECTING &&
                          pa_context_get_state(context_) != PA_CONTEXT_AUTHORIZING &&
                          pa_context_get_state(context_) != PA_CONTEXT_SETTING_NAME;
               }) &&
               pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // Waits, holding the lock, until `done` holds or `timeout_s` has passed; the loop wakes this
    // on every state change through wake(). True when `done` holds.
    bool wait_until(const std::function<bool()>& done, double timeout_s = CONNECT_TIMEOUT_S) {
        // The timer wakes the same wait as every other event, so its flag is what tells that the
        // time is up. It lives in this stack frame, which is why the event is freed before
        // returning.
        struct Timer {
            pa_threaded_mainloop* loop;
            bool fired = false;
        } timer{loop_};
        // An absolute time on libpulse's clock in microseconds: the default 3.0 s adds 3.0 *
        // 1,000,000 = 3,000,000.
        pa_time_event* event = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeout_s * PA_USEC_PER_SEC),
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* t) {
                auto* fired = static_cast<Timer*>(t);
                fired->fired = true;
                pa_threaded_mainloop_signal(fired->loop, 0);
            },
            &timer);
        // Waiting gives up the lock so that the event thread can run callbacks, and takes it back
        // before it returns. A signal may stand for some other change, hence the loop. `done` is
        // asked before the first wait, so a condition already met returns without sleeping.
        while (!done() && !timer.fired) {
            pa_threaded_mainloop_wait(loop_);
        }
        if (event != nullptr) {
            pa_threaded_mainloop_get_api(loop_)->time_free(event);
        }
        // Asked once more instead of looking at the timer: a condition that came true together
        // with the time-out counts as met.
        return done();
    }

    std::string error_text() const { return std::string("PulseAudio: ") + pa_strerror(pa_context_errno(context_)); }

    // The 0 lets the event thread go on at once instead of waiting until the woken thread has
    // taken notice.
    static void wake(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

  private:
    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    bool running_ = false;
};

// Owns its connection and with it the thread the block callback runs on. A null stream_ means
// closed, and there is no way back from that. The block callback must not call start() or close(),
// which would take the lock on the loop's own thread.
class PulseInputStream : public platform::AudioInputStream {
  public:
    // On `connection`, connected; `source` empty means the server's default source.
    PulseInputStream(std::unique_ptr<Connection> connection, const std::string& source, int rate, int channels,
                     int frames, platform::BlockCallback callback)
        : callback_(std::move(callback)),
          block_samples_(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels)),
          frames_(static_cast<std::size_t>(frames)),
          owned_(std::move(connection)),
          connection_(*owned_) {
        // Released before an exception leaves the constructor body, so owned_ is then destroyed
        // with the lock free, as the Connection's destructor needs.
        Connection::Lock lock(connection_);
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate),
                                  static_cast<std::uint8_t>(channels)};
        stream_ = pa_stream_new(connection_.context(), "Recording", &spec, nullptr);
        if (stream_ == nullptr) {
            throw platform::AudioError(connection_.error_text());
        }
        pa_stream_set_state_callback(
            stream_,
            [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            connection_.loop());
        // The handlers are in place before the stream connects, so no event finds them missing.
        pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
        pa_stream_set_overflow_callback(
            stream_, [](pa_stream*, void* self) { static_cast<PulseInputStream*>(self)->overflowed_ = true; }, this);
        // One fragment a block, as a sound card's period: the server then sends each block as soon
        // as it is complete instead of gathering seconds of audio.
        pa_buffer_attr attr;
        // All bits set is libpulse's mark for "the server chooses"; fragsize alone is set here. A
        // block of 480 frames in 2 channels is 960 samples, so fragsize becomes 960 * 4 = 3,840
        // bytes.
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(block_samples_ * sizeof(float));
        // Corked, the stream delivers nothing until start() uncorks it. The latency flag asks the
        // server to fit the device's own latency to fragsize, without which the device may still
        // gather longer stretches.
        if (pa_stream_connect_record(
                stream_, source.empty() ? nullptr : source.c_str(), &attr,
                static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY)) < 0) {
            // The text is taken first, because the calls in release_stream() may replace the
            // context's last error.
            std::string text = connection_.error_text();
            release_stream();
            throw platform::AudioError(text);
        }
        bool ready = connection_.wait_until([this] {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            return state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED;
        });
        // Two ways to fail: a time-out, which leaves no error in the context to report, and a
        // stream the server refused, which does.
        if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            std::string text = ready ? connection_.error_text() : "PulseAudio: the server does not answer";
            release_stream();
            throw platform::AudioError(text);
        }
    }
    ~PulseInputStream() override { close(); }

    void start() override {
        Connection::Lock lock(connection_);
        if (stream_ == nullptr) {
            throw platform::AudioError("PulseAudio: the stream is closed");
        }
        // A 0 uncorks. The operation is let go without a wait, so start() returns before the
        // server has confirmed, and the first block comes later on the loop's thread.
        pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
        if (op == nullptr) {
            throw platform::AudioError(connection_.error_text());
        }
        pa_operation_unref(op);
    }
    // May be called again, and the destructor does so: a stream already released is left alone.
    void close() override {
        Connection::Lock lock(connection_);
        release_stream();
    }

  private:
    // Call with the lock held. The constructor uses it too, since its own failure runs no
    // destructor.
    void release_stream() {
        if (stream_ == nullptr) {
            return;
        }
        // Under the loop's lock no callback runs, and with the callbacks taken away none runs
        // after this: the recorder's callback is never called again.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // Runs on the loop's thread with the lock held, so a slow block callback holds up start() and
    // close(). Fragments need not match blocks: they are first gathered in pending_ and then cut.
    static void on_read(pa_stream* stream, std::size_t, void* self) {
        auto* me = static_cast<PulseInputStream*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // A size of zero means an empty buffer with nothing to drop. A size without data is a
            // hole, which has to be dropped like any fragment.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                break;
            }
            const std::size_t count = bytes / sizeof(float);
            if (data == nullptr) {
                me->pending_.insert(me->pending_.end(), count, 0.0f);  // a hole in the stream: silence
            } else {
                const auto* samples = static_cast<const float*>(data);
                me->pending_.insert(me->pending_.end(), samples, samples + count);
            }
            // Without the drop the next peek would return this same fragment again.
            pa_stream_drop(stream);
        }
        // With blocks of 960 samples, 500 left over and 1,920 new ones make 2,420: two blocks go
        // out, `used` ends at 1,920 and 500 samples wait for the next call.
        std::size_t used = 0;
        while (me->pending_.size() - used >= me->block_samples_) {
            // The first block delivered after an overflow carries the flag, and the blocks after
            // it do not.
            unsigned long flags = me->overflowed_ ? platform::audio_status::INPUT_OVERFLOW : 0;
            me->overflowed_ = false;
            // The pointer leads into pending_ and holds only during the call; the callback must
            // copy what it wants to keep.
            me->callback_(me->pending_.data() + used, me->frames_, flags);
            used += me->block_samples_;
        }
        // Erased once after the loop, so the remainder is moved a single time however many blocks
        // went out.
        me->pending_.erase(me->pending_.begin(), me->pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }

    platform::BlockCallback callback_;
    std::size_t block_samples_;
    std::size_t frames_;
    std::vector<float> pending_;         // samples short of a whole block; on the loop's thread only
    bool overflowed_ = false;            // on the loop's thread only
    std::unique_ptr<Connection> owned_;  // after what its thread uses: stopped before they go
    Connection& connection_;
    pa_stream* stream_ = nullptr;
};

}  // namespace

std::optional<std::vector<platform::InputDevice>> pulse_sources() {
    try {
        Connection connection;
        if (!connection.connect()) {
            return std::nullopt;
        }
        // Filled on the event thread while this function sleeps; the lock keeps the two from
        // touching it at once.
        struct Listing {
            pa_threaded_mainloop* loop;
            std::vector<platform::InputDevice> devices;
            bool done = false;
        } listing{connection.loop()};
        // Declared last, so it is released before `connection` is destroyed.
        Connection::Lock lock(connection);
        pa_operation* op = pa_context_get_source_info_list(
            connection.context(),
            [](pa_context*, const pa_source_info* info, int eol, void* l) {
                auto* into = static_cast<Listing*>(l);
                // The callback comes once for each source and then once more with a nonzero eol
                // and no source, negative if the request failed. Either way the wait ends.
                if (eol != 0) {
                    into->done = true;
                    pa_threaded_mainloop_signal(into->loop, 0);
                    return;
                }
                // A source that monitors an output has that output's index here; a real input has
                // PA_INVALID_INDEX.
                if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX && info->name != nullptr) {
                    into->devices.push_back(
                        platform::InputDevice{info->name, static_cast<double>(info->sample_spec.rate),
                                              info->description != nullptr ? info->description : info->name});
                }
            },
            &listing);
        if (op == nullptr) {
            return std::nullopt;
        }
        bool done = connection.wait_until([&listing] { return listing.done; });
        // After a time-out the answer could still come and write into `listing`, which is about to
        // go. Cancelling rules that out.
        if (!done) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
        if (!done) {
            return std::nullopt;
        }
        return std::move(listing.devices);
    } catch (const platform::AudioError&) {
        return std::nullopt;
    }
}

// Takes two requests, one after the other, on a single connection: the server's information gives
// the default source's name, and the name then gives its rate and description.
std::optional<platform::InputDevice> pulse_default_source() {
    try {
        Connection connection;
        if (!connection.connect()) {
            return std::nullopt;
        }
        struct Query {
            pa_threaded_mainloop* loop;
            std::optional<std::string> name;  // the server's default source, once known
            std::optional<platform::InputDevice> device;
            bool done = false;
        } query{connection.loop()};
        Connection::Lock lock(connection);
        pa_operation* op = pa_context_get_server_info(
            connection.context(),
            [](pa_context*, const pa_server_info* info, void* q) {
                auto* into = static_cast<Query*>(q);
                // An empty name means that the server answered but has no default source. The
                // optional itself tells whether it has answered, so the wait ends in both cases.
                into->name = info != nullptr && info->default_source_name != nullptr ? info->default_source_name : "";
                pa_threaded_mainloop_signal(into->loop, 0);
            },
            &query);
        // The request may be missing or still unanswered; an unanswered one is cancelled because
        // its callback points at `query`.
        if (op == nullptr || !connection.wait_until([&query] { return query.name.has_value(); })) {
            if (op != nullptr) {
                pa_operation_cancel(op);
                pa_operation_unref(op);
            }
            return std::nullopt;
        }
        pa_operation_unref(op);
        if (query.name->empty()) {
            return std::nullopt;
        }
        op = pa_context_get_source_info_by_name(
            connection.context(), query.name->c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* q) {
                auto* into = static_cast<Query*>(q);
                if (eol != 0) {
                    into->done = true;
                    pa_threaded_mainloop_signal(into->loop, 0);
                } else if (info != nullptr && info->name != nullptr) {
                    // Monitors are not filtered here as they are in pulse_sources(): if the
                    // default source is one, it is returned.
                    into->device = platform::InputDevice{info->name, static_cast<double>(info->sample_spec.rate),
                                                         info->description != nullptr ? info->description : info->name};
                }
            },
            &query);
        if (op == nullptr) {
            return std::nullopt;
        }
        // The name is unknown to the server if it vanished since the first request; eol then comes
        // without a device and the result is empty. A device that arrived before a time-out is
        // still returned.
        if (!connection.wait_until([&query] { return query.done; })) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
        return query.device;
    } catch (const platform::AudioError&) {
        return std::nullopt;
    }
}

std::unique_ptr<platform::AudioInputStream> open_pulse_source(const std::string& source, int sample_rate_hz,
                                                              int channels, int frames_per_block,
                                                              platform::BlockCallback callback) {
    // On the heap, since the stream takes the connection over and outlives this call. AudioError
    // is not caught here, unlike in the other functions: null stands for no server, an exception
    // for a refusal.
    auto connection = std::make_unique<Connection>();
    if (!connection->connect()) {
        return nullptr;
    }
    return std::make_unique<PulseInputStream>(std::move(connection), source, sample_rate_hz, channels, frames_per_block,
                                              std::move(callback));
}

// Blocks the calling thread for as long as the sound lasts. Once the stream exists, every failure
// goes through `ok` to the common clean-up at the end instead of returning early.
std::optional<bool> pulse_play(const std::vector<PcmChunk>& chunks, int sample_rate_hz, int channels) {
    try {
        Connection connection;
        if (!connection.connect()) {
            return std::nullopt;
        }
        Connection::Lock lock(connection);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(sample_rate_hz),
                                  static_cast<std::uint8_t>(channels)};
        pa_stream* stream = pa_stream_new(connection.context(), "Tone", &spec, nullptr);
        if (stream == nullptr) {
            return false;
        }
        auto wake = [](pa_stream*, void* loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        };
        pa_stream_set_state_callback(stream, wake, connection.loop());
        // Tells the writing loop below that there is room again.
        pa_stream_set_write_callback(
            stream,
            [](pa_stream*, std::size_t, void* loop) {
                pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
            },
            connection.loop());
        // Each step runs only if the one before it succeeded, so a refused connect does not wait
        // for the time-out.
        bool ok = pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) == 0 &&
                  connection.wait_until([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }) &&
                  pa_stream_get_state(stream) == PA_STREAM_READY;
        double seconds = 0.0;
        for (const PcmChunk& chunk : chunks) {
            std::size_t at = 0;
            // Two bytes a sample: 96,000 bytes in 1 channel at 48,000 Hz last 96,000 / (2 * 1 *
            // 48,000) = 1.0 s. The sum sets the time limit of the drain.
            seconds += static_cast<double>(chunk.bytes) / (2.0 * channels * sample_rate_hz);
            while (ok && at < chunk.bytes) {
                // The server asks for more as it plays; a stalled server gets the connect time-out.
                ok = connection.wait_until([stream] {
                    return pa_stream_writable_size(stream) > 0 || pa_stream_get_state(stream) != PA_STREAM_READY;
                }) && pa_stream_get_state(stream) == PA_STREAM_READY;
                if (!ok) {
                    break;
                }
                // With room for 4,096 bytes each time, a chunk of 10,000 goes out as 4,096, 4,096
                // and 1,808. Without a free callback libpulse copies the bytes, so the chunk need
                // not outlive the call.
                const std::size_t n = std::min(pa_stream_writable_size(stream), chunk.bytes - at);
                ok = pa_stream_write(stream, chunk.data + at, n, nullptr, 0, PA_SEEK_RELATIVE) == 0;
                at += n;
            }
        }
        if (ok) {
            struct Drain {
                pa_threaded_mainloop* loop;
                bool done = false;
                bool success = false;
            } drain{connection.loop()};
            // Writing ends when the server has taken the last bytes, not when they have been
            // heard; the drain reports that.
            pa_operation* op = pa_stream_drain(
                stream,
                [](pa_stream*, int success, void* d) {
                    auto* into = static_cast<Drain*>(d);
                    into->done = true;
                    into->success = success != 0;
                    pa_threaded_mainloop_signal(into->loop, 0);
                },
                &drain);
            // Much of the sound may still be queued, so the limit is its whole length plus the
            // usual 3 s: 4 s for one second of sound.
            ok = op != nullptr && connection.wait_until([&drain] { return drain.done; }, seconds + CONNECT_TIMEOUT_S) &&
                 drain.success;
            if (op != nullptr) {
                // An unfinished drain would later write into `drain`, which ends with this block.
                if (!drain.done) {
                    pa_operation_cancel(op);
                }
                pa_operation_unref(op);
            }
        }
        // Done under the lock and before `connection` goes, since the stream belongs to its
        // context.
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        return ok;
    } catch (const platform::AudioError&) {
        return std::nullopt;
    }
}

}  // namespace ombrel::linux_platform
