#pragma once
// Secrets at rest: "sealed:v1:" + Base64(nonce || secretbox ciphertext), keyed by a per-user
// 32-byte key file created with mode 0600 on first use.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ombrel/base/atomic_file.h"
#include "ombrel/platform/sealer.h"

namespace ombrel {

class SodiumSealer : public platform::Sealer {
  public:
    // The key file is read and moved aside through `files`.
    explicit SodiumSealer(std::string key_path, FileLayer& files = posix_file_layer());
    std::string seal(const std::string& plain) override;
    std::optional<std::string> unseal(const std::string& sealed) override;
    bool is_sealed(const std::string& value) const override;

  private:
    // Loads the key, creating it when create is true and it does not exist yet. A key of the
    // wrong size is moved to "<path>.damaged" (logged, with what to do) and replaced when create is
    // true; one that group or others can read is narrowed to 0600 with a warning. A key that
    // cannot be read, or a damaged one, is also told to the user, once.
    bool load_key(bool create);
    // Through the platform's notifier, once per sealer: the key's trouble and what to do.
    void tell_user(const std::string& message);

    std::string key_path_;
    FileLayer& files_;
    std::mutex mutex_;
    std::string key_;                   // 32 bytes once loaded
    bool reported_unreadable_ = false;  // the key's trouble is logged once
    bool told_user_ = false;
};

namespace secrets {
inline constexpr const char* KEY_NOTICE_TITLE = "Ombrel — Saved API keys unreadable";
// The platform's sealer when it has one; otherwise a SodiumSealer on the seal key path, chosen
// afresh whenever the key path changes (tests move OMBREL_HOME).
platform::Sealer& sealer();
}  // namespace secrets

}  // namespace ombrel
