#include "ombrel/base/storage.h"

namespace ombrel {

Storage system_storage() {
    // Both live for the whole process: the pointers share no ownership.
    return Storage{std::shared_ptr<FileLayer>(std::shared_ptr<void>(), &posix_file_layer()),
                   std::shared_ptr<const WallClock>(std::shared_ptr<void>(), &system_wall_clock())};
}

}  // namespace ombrel
