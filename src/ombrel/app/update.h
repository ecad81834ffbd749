#pragma once
// The About box's facts and the update download: the calls to the proxy behind them, so that the
// tray only shows what comes back.
#include <optional>
#include <string>
#include <vector>

#include "ombrel/base/http.h"
#include "ombrel/base/json.h"

namespace ombrel::update {

// A version without the "v" a server may put before it ("v1.10.0" gives "1.10.0"), so that
// the labels that write "v" themselves never show "vv".
std::string plain_version(const std::string& version);

// Whether version a is newer than version b (dotted numbers, leading "v" ignored).
bool is_newer(const std::string& a, const std::string& b);

// The proxy's current notice (the `banner` member of /v1/banner) when it holds one. Throws when
// the proxy cannot be asked or answers with something else than a JSON object.
std::optional<Json> fetch_banner(http::Client& client, const std::string& base, const std::string& app_version);

// What the About box says.
struct About {
    std::vector<std::string> lines;
    bool update_available = false;
    std::string latest;          // the newest client version, when the proxy said
    std::string link;            // the notice's address, may be empty
    std::optional<Json> notice;  // the notice shown, fetched when none was held
};

// Asks the proxy's /health for the versions and models, and /v1/banner for the notice when
// `held_notice` is empty. A failed health check is logged ("Update check failed: {e}") and said
// in the text; a failed notice fetch leaves the notice part out.
About about(http::Client& client, const std::string& base, const std::string& app_version,
            std::optional<Json> held_notice);

// Downloads the package of `version` from the proxy into `folder` and returns its path. The file
// appears under its name only once complete; a partial one is removed. Throws on any failure,
// before anything is written when the version text could name another folder.
std::string download_update(http::Client& client, const std::string& base, const std::string& version,
                            const std::string& folder);

}  // namespace ombrel::update
