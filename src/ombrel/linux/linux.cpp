#include "ombrel/linux/linux.h"

#include "ombrel/linux/machine_id.h"

namespace ombrel::linux_platform {

platform::Platform make_platform() {
    platform::Platform p;
    p.machine_id = std::make_shared<LinuxMachineId>();
    return p;
}

}  // namespace ombrel::linux_platform
