#pragma once
// The Linux/X11 platform layer. Only this header is seen by the executable; X11 stays inside.
#include "ombrel/platform/platform.h"

namespace ombrel::linux_platform {

// Every service this layer provides on the current desktop session.
platform::Platform make_platform();

}  // namespace ombrel::linux_platform
