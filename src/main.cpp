#include <fmt/format.h>

#include "ombrel/linux/linux.h"
#include "ombrel/log.h"
#include "ombrel/paths.h"

int main() {
    ombrel::log::init(ombrel::paths::get_log_path());
    ombrel::platform::install(ombrel::linux_platform::make_platform());
    ombrel::console::line(fmt::format("  Ombrel v{}", OMBREL_VERSION));
    return 0;
}
