#pragma once
// Server notices: the notice ("banner") record that the transcription proxy attaches to its
// answers, and the frequency rule that decides whether a notice may be raised as a desktop
// notification, remembering across restarts in banner_state.json (notice id to the time it was
// last shown, seconds since the epoch) and within a run in the `ShownNotices` of that run.
//
// Thread-safe: the read-decide-write of the frequency rule is one critical section per process,
// so two dictations that finish together never both show a "once" notice or lose each other's
// entries.
#include <set>
#include <string>

#include "ombrel/base/json_store.h"
#include "ombrel/settings/config.h"

namespace ombrel::app {

// The notice record's fields: id (default ""), text, url, frequency ("once", "daily" (default
// and for unknown values), "session", "always"), lines, emoji, cta. Every field is optional.
using Notice = Json;

class NoticeState;

// The ids of the notices shown during one program run, for the "session" frequency: the
// pipeline's services own one, and a new one is a fresh start.
class ShownNotices {
  private:
    friend class NoticeState;
    std::set<std::string> ids_;  // guarded by the state file's lock
};

// banner_state.json beside config.json.
std::string _banner_state_path();

// banner_state.json on the storage it is built with (its file layer, and its clock for the
// times of showing).
class NoticeState {
  public:
    explicit NoticeState(Storage storage);

    // Whether the notice may be raised now; when it may, records the showing (in `session` and
    // the state file) before returning true.
    bool _should_show_banner(const Notice& banner, ShownNotices& session);

    // The state map; empty when the file is missing, unreadable or not a JSON object.
    Json _read_banner_state();

    // Writes the state compactly; a failure is logged at debug level only.
    void _write_banner_state(const Json& state);

  private:
    json_store::JsonFile file_;
};

}  // namespace ombrel::app
