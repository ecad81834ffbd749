#pragma once
// The Wayland platform layer. Only this header is seen by the executable; libwayland and the
// portals stay inside.
#include "ombrel/platform/platform.h"

namespace ombrel::wayland_platform {

// True when a compositor accepts a connection at WAYLAND_DISPLAY.
bool compositor_reachable();

// Every service this layer provides on the current Wayland session.
platform::Platform make_platform();

}  // namespace ombrel::wayland_platform
