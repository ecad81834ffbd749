/*
 * One process-wide atomic flag takes its first value from the environment when first used, and the
 * setter can replace it later.
 */
#include "ombrel/engines/common/reference.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace ombrel::engines {

namespace {

std::atomic<bool>& state() {
    static std::atomic<bool> on{[] {
        const char* v = std::getenv("OMBREL_REFERENCE_KERNELS");
        // Unset, empty and exactly "0" mean off; "00" or "false" mean on.
        return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
    }()};
    return on;
}

}  // namespace

void set_reference_kernels(bool on) {
    state().store(on, std::memory_order_relaxed);
}

bool reference_kernels() {
    return state().load(std::memory_order_relaxed);
}

}  // namespace ombrel::engines
