/*
 * Keeps one Platform object; references from current() stay valid across install().
 */
#include "ombrel/platform/platform.h"

namespace ombrel::platform {

namespace {
Platform g_platform;
}

Platform& current() {
    return g_platform;
}

void install(Platform p) {
    g_platform = std::move(p);
}

}  // namespace ombrel::platform
