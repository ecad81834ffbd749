// banner_state.json and the notice record from outside: the frequency rule over both.
#include "ombrel/settings/notices.h"
#include "store_fuzz.h"

using namespace ombrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // The input is the state file, then optionally a line feed and a notice record.
    std::string state = input;
    Json notice = Json{{"id", "x"}, {"text", "t"}};
    if (auto nl = input.find('\n'); nl != std::string::npos) {
        state = input.substr(0, nl);
        notice = Json::parse(input.substr(nl + 1), nullptr, false);
    }
    fuzz::Disk disk("banner_state.json", state);
    Stores stores = disk.stores();
    app::ShownNotices run;
    Json before = stores.notices->_read_banner_state();
    fuzz::check(before.is_object(), "state is an object");
    bool shown = stores.notices->_should_show_banner(notice, run);
    if (shown) {
        Json after = fuzz::parse_or_abort(disk.file());
        fuzz::check(after.is_object() && after.size() >= before.size(), "state keeps its entries");
    }
    return 0;
}
