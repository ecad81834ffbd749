#pragma once
// The stores a test builds for itself: on the real file system and clock, or on its own fixed
// clock and file layer (which must outlive the stores).
#include <memory>

#include "ombrel/base/storage.h"
#include "ombrel/settings/stores.h"

namespace ombrel::testing {

inline Storage storage_on(FileLayer& files, const WallClock& clock) {
    return Storage{std::shared_ptr<FileLayer>(std::shared_ptr<void>(), &files),
                   std::shared_ptr<const WallClock>(std::shared_ptr<void>(), &clock)};
}

inline Storage storage_on(const WallClock& clock) {
    return storage_on(posix_file_layer(), clock);
}

inline Stores real_stores() {
    return make_stores(system_storage());
}

inline Stores stores_on(const WallClock& clock) {
    return make_stores(storage_on(clock));
}

inline Stores stores_on(FileLayer& files, const WallClock& clock) {
    return make_stores(storage_on(files, clock));
}

}  // namespace ombrel::testing
