/*
 * Provides one process-wide clock that reads std::chrono::system_clock as fractional seconds,
 * built on the first call and shared by reference.
 */
#include "ombrel/base/wall_clock.h"

#include <chrono>

namespace ombrel {

namespace {

class SystemWallClock final : public WallClock {
  public:
    double now() const override {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

const WallClock& system_wall_clock() {
    static const SystemWallClock clock;
    return clock;
}

}  // namespace ombrel
