#pragma once
// A stable identifier of this machine, specific to this application.
#include <string>

namespace ombrel::platform {

class MachineId {
  public:
    virtual ~MachineId() = default;
    // Hex text; empty when the platform has no machine identifier.
    virtual std::string app_specific_id() = 0;
};

}  // namespace ombrel::platform
