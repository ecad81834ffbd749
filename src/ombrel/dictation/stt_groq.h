#pragma once
// The client of the transcription proxy: one call uploads a recording and returns the
// transcription result (recognition, optional clean-up with the active template, optional
// translation, vocabulary hints); `replay` sends stored raw text through clean-up and
// translation again. Every request carries the device identifier, the platform name and, when
// the user has one, the user's own Groq key (only ever in a request header).
//
// Thread-safety: `transcribe` (dictation threads) and `replay` (tray workers) may run at the
// same time; they share one HTTP client that keeps connections and cookies for the process,
// and the program run's `DeviceId`. Both block until the reply arrives or a time-out passes.
//
// Failures propagate: http::ConnectError (unreachable, TLS, connect time-out), http::ReadTimeout,
// http::InvalidUrl, AuthenticationError (401), http::StatusError (400-599 by status),
// http::DecodeError (a reply that is not JSON). Nothing is retried or caught here.
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "ombrel/base/http.h"
#include "ombrel/dictation/recording.h"
#include "ombrel/platform/platform.h"
#include "ombrel/settings/config.h"

namespace ombrel::stt_groq {

// The transcription result: the proxy's JSON reply, passed on unchanged. Fields read by the
// program: text, raw, language, latency_ms, word_count, translated_to, translated_from,
// cleanup_applied, cleanup_error ("rate_limited"), banner; the local pipeline adds engine,
// redaction_count, redaction_replaced, provider (and error for a failed local run).
using Result = Json;

// A 401 from the proxy; the message is the text shown to the user.
class AuthenticationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The device identifier of one program run, looked up once: the composition root keeps one
// and hands it to the dictations and to the tray's replays, so that both send the same value.
// Thread-safe.
class DeviceId {
  public:
    // The identifier service is `platform`'s machine_id as it is at the first lookup, so the
    // platform may be filled in after this is built; null: no identifier service.
    explicit DeviceId(std::shared_ptr<const platform::Platform> platform = nullptr);

    // The value sent as X-Device-ID: get_machine_id(), or when that fails the MAC address as a
    // decimal 48-bit number (a random one with the multicast bit set, fixed for this object,
    // where no hardware address can be read).
    std::string _get_machine_id();
    // The app-specific machine identifier (platform::MachineId), looked up once and cached
    // whatever the lookup gave, "unknown" included. Throws only when no identifier service is
    // installed.
    std::string get_machine_id();
    // The MAC-based fallback identifier.
    std::string mac_address_id();

  private:
    std::shared_ptr<const platform::Platform> platform_;
    std::mutex mutex_;
    std::optional<std::string> machine_id_;
    std::optional<std::string> mac_id_;
};

// OGG/Opus uploads audio.ogg (audio/ogg), WAV audio.wav (audio/wav). The duration in seconds
// sets the header (when above 0) and the time-out max(30, int(30 + 2 s)).
Result transcribe(const Recording& audio, const Json& config, DeviceId& device, const std::string& custom_prompt = "",
                  bool cleanup = true);

// Re-runs stored raw text; the reply has text, word_count, cleanup_applied, cleanup_error.
Result replay(const std::string& raw_text, const Json& config, DeviceId& device, const std::string& custom_prompt = "",
              bool cleanup = true);

// The requests as they go out (headers in order, body, time-outs), without sending them.
http::Request transcribe_request(const Recording& audio, const Json& config, DeviceId& device,
                                 const std::string& custom_prompt = "", bool cleanup = true);
http::Request replay_request(const std::string& raw_text, const Json& config, DeviceId& device,
                             const std::string& custom_prompt = "", bool cleanup = true);

// `proxy_url` without trailing slashes (the built-in default when the key is missing).
std::string base_url(const Json& config);

// The time-out of a transcription, in whole seconds.
int transcribe_timeout_s(double audio_duration);

// "linux" on this build.
std::string _get_platform();

// The module's shared HTTP client.
http::Client& client();

}  // namespace ombrel::stt_groq
