// templates.json from outside: the load with its merge of the built-ins, then the active prompt.
#include "ombrel/settings/templates.h"
#include "store_fuzz.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Disk disk("templates.json", std::string(reinterpret_cast<const char*>(data), size));
    Stores stores = disk.stores();
    auto list = stores.templates->load_templates();
    fuzz::check(!list.empty(), "a load never gives an empty list");
    for (const auto& b : templates::DEFAULT_TEMPLATES()) {
        bool present = false;
        for (const auto& t : list) {
            present = present || t.id == b.id;
        }
        fuzz::check(present, "every built-in id is present");
    }
    // A second load finds nothing to repair and writes nothing.
    std::size_t writes = disk.writes();
    fuzz::check(stores.templates->load_templates() == list, "load is stable");
    fuzz::check(disk.writes() == writes, "a clean store is not rewritten");
    Json file = fuzz::parse_or_abort(disk.file());
    fuzz::check(file == templates::to_json(list) || writes == 0, "the file holds the loaded list");
    (void)stores.templates->get_active_template(Json{{"active_template_id", list.back().id}});
    return 0;
}
