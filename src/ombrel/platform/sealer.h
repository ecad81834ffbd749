#pragma once
// Per-user protection of secrets at rest.
#include <optional>
#include <string>

namespace ombrel::platform {

class Sealer {
  public:
    virtual ~Sealer() = default;
    // Sealed text form of `plain`; empty text stays empty.
    virtual std::string seal(const std::string& plain) = 0;
    // The plain value of a sealed text; nothing when it cannot be unsealed.
    virtual std::optional<std::string> unseal(const std::string& sealed) = 0;
    // True when `value` is in sealed form (as opposed to a plain legacy value).
    virtual bool is_sealed(const std::string& value) const = 0;
};

}  // namespace ombrel::platform
