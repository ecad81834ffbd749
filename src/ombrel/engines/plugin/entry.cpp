// The entry point of the engines library, the one symbol it exports.
#include "ombrel/base/log.h"
#include "ombrel/engines/common/team.h"
#include "ombrel/engines/plugin/engines.h"

extern "C" __attribute__((visibility("default"))) ombrel::PrivateEngines* ombrel_private_engines_v1(
    const ombrel::EngineHost* host) {
    if (host == nullptr || host->abi != ombrel::ENGINES_ABI || host->log == nullptr) {
        return nullptr;
    }
    // This library holds its own copy of the log: its records go to the program's.
    ombrel::log::forward_to(host->log);
    if (host->threads > 0) {
        ombrel::engines::set_thread_budget(host->threads);
    }
    return &ombrel::engines::private_engines();
}
