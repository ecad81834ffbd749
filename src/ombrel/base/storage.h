#pragma once
// What a store is built on: the file layer it reads and writes through and the wall clock it
// stamps and ages its entries by. The composition root hands the real pair to the stores it
// builds; a test or a fuzz target hands its own fault layer or fixed clock.
#include <memory>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/wall_clock.h"

namespace ombrel {

struct Storage {
    std::shared_ptr<FileLayer> files;        // never null
    std::shared_ptr<const WallClock> clock;  // never null
};

// The POSIX file layer and the system clock.
Storage system_storage();

}  // namespace ombrel
