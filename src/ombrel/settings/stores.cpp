/*
 * Builds each JSON store on the same storage value, so they all share one file layer and clock.
 */
#include "ombrel/settings/stores.h"

namespace ombrel {

Stores make_stores(const Storage& storage) {
    return Stores{storage, std::make_shared<history::History>(storage), std::make_shared<audit::Audit>(storage),
                  std::make_shared<templates::Templates>(storage), std::make_shared<app::NoticeState>(storage)};
}

}  // namespace ombrel
