// history.json from outside: the read, purge and write-back of get_recent, and every label.
#include "ombrel/settings/history.h"
#include "store_fuzz.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Disk disk("history.json", std::string(reinterpret_cast<const char*>(data), size));
    Stores stores = disk.stores();
    // The limit bounds what is returned, not what is stored: the file checked below may hold more
    // than seven entries.
    auto entries = stores.history->get_recent(7);
    fuzz::check(entries.size() <= 7, "limit");
    // The input's size picks a length from 0 to 49, so zero is tried too; 123 bytes give 23.
    for (const auto& e : entries) {
        (void)stores.history->format_preview(e, size % 50);
    }
    Json file = fuzz::parse_or_abort(disk.file());
    fuzz::check(file.is_array() && file.size() <= history::MAX_ENTRIES, "purged file");
    // Starts high so that the first entry passes; after that no timestamp may exceed the one
    // before. 300, 200, 200 is in order, 200, 300 is not.
    double last = 1e308;
    for (const Json& e : file) {
        fuzz::check(e.is_object() && e["timestamp"].is_number() && e["raw_text"].is_string(), "entry");
        double ts = e["timestamp"].get<double>();
        fuzz::check(ts <= last && fuzz::NOW - ts <= history::MAX_AGE_SECONDS, "order and age");
        last = ts;
    }
    stores.history->add_entry("one two three four five six");
    fuzz::check(stores.history->get_recent().size() >= 1, "add after a bad file");
    return 0;
}
