#pragma once
// The process's use of PortAudio, shared by the recorder and the tone player. PortAudio is not
// thread-safe and is initialised once per process: every call that queries devices or opens,
// starts, stops or closes a stream runs under api_lock(), and a re-initialisation (which makes
// PortAudio enumerate the devices afresh) waits until no stream is open, so it never pulls a
// stream from under its owner. No PortAudio type appears here.
#include <mutex>
#include <stdexcept>
#include <string>

namespace ombrel::portaudio {

// A PortAudio failure; the message is PortAudio's text.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Serialises PortAudio calls. Hold it around a query or a stream operation, never while waiting
// for audio to play.
std::unique_lock<std::mutex> api_lock();

// Initialises PortAudio if it is not; call while holding api_lock(). Throws Error.
void ensure_initialised(std::unique_lock<std::mutex>& held);

// Held for the life of one open stream (take it, under api_lock(), before opening the stream).
class StreamUse {
  public:
    explicit StreamUse(std::unique_lock<std::mutex>& held);
    ~StreamUse();
    StreamUse(const StreamUse&) = delete;
    StreamUse& operator=(const StreamUse&) = delete;
};

// Terminates and initialises PortAudio again; nothing when it is not initialised (its first use
// enumerates afresh). Waits up to `wait_s` seconds for open streams to close; throws Error when
// they do not, or when PortAudio fails.
void reinitialise(double wait_s = 3.0);

// The text of a PortAudio error code, with the host API's own text for host errors.
std::string error_text(int pa_error);

}  // namespace ombrel::portaudio
