#pragma once
// The small JSON stores of one program run, built together on one storage (file layer and wall
// clock). The composition root builds one set on the real storage and hands it to the pipeline
// and the tray; a test builds its own on a fault layer or a fixed clock. Copies share the stores.
#include <memory>

#include "ombrel/base/storage.h"
#include "ombrel/settings/audit.h"
#include "ombrel/settings/history.h"
#include "ombrel/settings/notices.h"
#include "ombrel/settings/templates.h"

namespace ombrel {

struct Stores {
    Storage storage;
    std::shared_ptr<history::History> history;
    std::shared_ptr<audit::Audit> audit;
    std::shared_ptr<templates::Templates> templates;
    std::shared_ptr<app::NoticeState> notices;
};

// Every store on `storage`.
Stores make_stores(const Storage& storage);

}  // namespace ombrel
