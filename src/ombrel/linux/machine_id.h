#pragma once
#include "ombrel/platform/machine_id.h"

namespace ombrel::linux_platform {

// HMAC-SHA256 of /etc/machine-id under a fixed application key, in hex.
class LinuxMachineId : public platform::MachineId {
  public:
    std::string app_specific_id() override;
};

}  // namespace ombrel::linux_platform
