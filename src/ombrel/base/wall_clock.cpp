#include "ombrel/base/wall_clock.h"

#include <chrono>
#include <mutex>

namespace ombrel::wall_clock {

namespace {

std::mutex g_mutex;
std::function<double()> g_clock;

}  // namespace

double now() {
    {
        std::lock_guard lock(g_mutex);
        if (g_clock) {
            return g_clock();
        }
    }
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_for_testing(std::function<double()> clock) {
    std::lock_guard lock(g_mutex);
    g_clock = std::move(clock);
}

}  // namespace ombrel::wall_clock
