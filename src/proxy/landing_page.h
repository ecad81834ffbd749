#pragma once
// The page the proxy serves at "/": what this server is, the newest client version and, when
// the download folder holds it, the link to the Linux installer. A browser that the client opens
// on the server's address (the update fallback) lands here instead of on an error.
#include <string>

namespace ombrel::proxy {

// The installer the client's update downloads, under /download/.
inline constexpr const char* LINUX_INSTALLER = "ombrel_latest_amd64.deb";

// The page as HTML (UTF-8), the values escaped.
std::string landing_page(const std::string& latest_client_version, const std::string& download_dir);

}  // namespace ombrel::proxy
