/*
 * Decides whether a server notice may be shown and remembers when it was, in a JSON map from
 * notice id to time. _should_show_banner reads that map, applies the notice's frequency, and on a
 * yes records the showing in both the session set and the file, all under the file's lock.
 */
#include "ombrel/settings/notices.h"

#include "ombrel/base/json_store.h"
#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"

namespace ombrel::app {

namespace {

// A missing, null or otherwise unusable member gives the fallback, so a malformed notice never
// throws here. The number 7 becomes "7".
std::string text_field(const Notice& banner, const char* key, const std::string& fallback) {
    if (!banner.is_object()) {
        return fallback;
    }
    auto it = banner.find(key);
    if (it == banner.end() || it->is_null()) {
        return fallback;
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    // A numeric id keys the state as its JSON text.
    return it->is_number() ? it->dump() : fallback;
}

}  // namespace

std::string _banner_state_path() {
    return paths::beside_config("banner_state.json");
}

NoticeState::NoticeState(Storage storage)
    : file_(
          std::move(storage), _banner_state_path,
          json_store::Rules{
              json_store::Shape::Object,
              json_store::Layout::Compact,
              [](const std::string& error) { log::write(log::Level::Debug, "Failed to read banner state: " + error); },
              [](const std::string& error) { log::write(log::Level::Debug, "Failed to write banner state: " + error); },
          }) {}

Json NoticeState::_read_banner_state() {
    auto lock = file_.lock();
    return file_.read(lock);
}

void NoticeState::_write_banner_state(const Json& state) {
    auto lock = file_.lock();
    file_.write(lock, state);
}

bool NoticeState::_should_show_banner(const Notice& banner, ShownNotices& session) {
    const std::string id = text_field(banner, "id", "");
    const std::string frequency = text_field(banner, "frequency", "daily");
    // The file's lock also guards `session`: the whole rule is one critical section.
    auto lock = file_.lock();
    // Read and written through file_ with the lock already held; the two helpers above each take
    // their own lock, which would leave a gap between reading and writing.
    Json state = file_.read(lock);
    const double now = file_.storage().clock->now();
    double last = 0;
    if (auto it = state.find(id); it != state.end() && it->is_number()) {
        last = it->get<double>();
    }
    bool show = false;
    if (frequency == "once") {
        show = last == 0;
    } else if (frequency == "session") {
        show = session.ids_.count(id) == 0;
    } else if (frequency == "always") {
        show = true;
    } else {
        // Strictly more than 86400 seconds: a notice shown exactly a day ago still waits. An id
        // without a recorded time has `last` 0 and passes.
        show = now - last > 86400;
    }
    if (show) {
        session.ids_.insert(id);
        state[id] = now;
        file_.write(lock, state);
    }
    return show;
}

}  // namespace ombrel::app
