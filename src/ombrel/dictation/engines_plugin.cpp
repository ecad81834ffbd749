#include "ombrel/dictation/engines_plugin.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "ombrel/base/cpu_budget.h"
#include "ombrel/base/paths.h"

namespace ombrel::engines_plugin {

namespace {

void host_log(log::Level level, std::string_view message) {
    log::write(level, message);
}

std::runtime_error cannot_load(const std::string& reason) {
    return std::runtime_error("The private-mode engines cannot be loaded (" + reason + ")");
}

}  // namespace

PrivateEngines& load(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw std::runtime_error("The private-mode engines are not installed (" + path + " is missing)");
    }
    // Never closed: the engines' objects and threads live as long as the process.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw cannot_load(why != nullptr ? why : path);
    }
    auto entry = reinterpret_cast<EnginesEntry>(::dlsym(handle, ENGINES_ENTRY));
    if (entry == nullptr) {
        throw cannot_load(path + " is not the engines library of this version");
    }
    // One team for both engines, as large as the CPUs this process may use (at most four: the
    // desktop keeps the rest).
    const EngineHost host{ENGINES_ABI, &host_log, std::min(cpu_budget::available_cpus(), 4)};
    PrivateEngines* engines = entry(&host);
    if (engines == nullptr) {
        throw cannot_load(path + " refused this program's version");
    }
    return *engines;
}

PrivateEngines& engines() {
    static std::mutex mutex;
    static PrivateEngines* loaded = nullptr;
    std::lock_guard lock(mutex);
    if (loaded == nullptr) {
        const std::string path = paths::get_engines_plugin_path();
        loaded = &load(path);
        log::info("Private-mode engines loaded from {}", path);
    }
    return *loaded;
}

}  // namespace ombrel::engines_plugin
