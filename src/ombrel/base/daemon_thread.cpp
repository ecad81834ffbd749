/*
 * Runs a callable on a detached thread that first names itself, so the caller can neither join nor
 * stop it.
 */
#include "ombrel/base/daemon_thread.h"

#include <pthread.h>

#include <thread>

namespace ombrel {

void start_daemon_thread(const std::string& name, std::function<void()> fn) {
    std::thread t([name, fn = std::move(fn)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        fn();
    });
    t.detach();
}

}  // namespace ombrel
