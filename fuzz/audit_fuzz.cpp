// audit.json from outside: the read, purge and write-back of get_recent, and the display texts.
#include "ombrel/settings/audit.h"
#include "store_fuzz.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Disk disk("audit.json", std::string(reinterpret_cast<const char*>(data), size));
    Stores stores = disk.stores();
    auto entries = stores.audit->get_recent();
    // The results are thrown away: these calls only have to survive whatever fields the input left
    // in an entry.
    for (const auto& e : entries) {
        (void)audit::format_counts(e.counts());
        (void)audit::format_counts(e.json());
        (void)audit::format_timestamp(e.timestamp());
        (void)e.raw_text();
        (void)e.redaction_count();
    }
    // Read only after get_recent, since the checks are on the file as that call leaves it. Being
    // an array is checked before the loop relies on it.
    Json file = fuzz::parse_or_abort(disk.file());
    fuzz::check(file.is_array() && file.size() <= audit::MAX_ENTRIES, "purged file");
    for (const Json& e : file) {
        fuzz::check(e.is_object() && e["timestamp"].is_number(), "entry");
    }
    // Entries are written back as they were read.
    fuzz::check(
        file ==
            [&] {
                // Rebuilt from the returned entries in their order, so a lost, added, reordered or
                // altered entry makes the comparison fail.
                Json again = Json::array();
                for (const auto& e : entries) {
                    again.push_back(e.json());
                }
                return again;
            }(),
        "round trip");
    return 0;
}
