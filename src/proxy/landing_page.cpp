/*
 * Builds the start page as one HTML string on each call. Version texts pass through plain_version
 * and then escape_html before they enter the markup, while the installer's name is a constant that
 * goes in as it is. The download paragraph depends on a look at the disk during the call, so
 * adding or removing the installer changes the next page.
 */
#include "proxy/landing_page.h"

#include <filesystem>

namespace ombrel::proxy {

namespace {

// Escapes in one pass over the input, so the ampersand of an added entity is not escaped again.
// Both quote characters are covered, which lets the result stand inside an attribute value too.
std::string escape_html(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The version as people read it: "1.10.0", never "v1.10.0" or "vv1.10.0".
std::string plain_version(std::string v) {
    while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) {
        v.erase(0, 1);
    }
    return v;
}

bool has_installer(const std::string& download_dir) {
    if (download_dir.empty()) {
        return false;
    }
    // With the error_code overloads a missing folder gives false instead of an exception.
    // is_regular_file follows links, so the second test is what turns away a link that points to a
    // regular file.
    std::error_code ec;
    const auto file = std::filesystem::path(download_dir) / LINUX_INSTALLER;
    return std::filesystem::is_regular_file(file, ec) && !std::filesystem::is_symlink(file, ec);
}

}  // namespace

std::string landing_page(const std::string& latest_client_version, const std::string& download_dir) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Ombrel</title>\n"
        "<style>body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em;line-height:1.5}"
        "a.button{display:inline-block;padding:.5em 1.2em;background:#6366f1;color:#fff;text-decoration:none;"
        "border-radius:4px}</style>\n"
        "</head>\n<body>\n<h1>Ombrel</h1>\n"
        "<p>This is an Ombrel transcription server (version " +
        escape_html(plain_version(OMBREL_VERSION)) + "). Ombrel turns what you say into text in any app.</p>\n";
    const std::string latest = plain_version(latest_client_version);
    // An empty version, or one made of nothing but v's, leaves the sentence out.
    if (!latest.empty()) {
        page += "<p>The newest Ombrel for Linux is version " + escape_html(latest) + ".</p>\n";
    }
    if (has_installer(download_dir)) {
        page += std::string("<p><a class=\"button\" href=\"/download/") + LINUX_INSTALLER +
                "\">Download Ombrel for Linux (.deb)</a></p>\n"
                "<p>Open the downloaded file to install it, or run <code>sudo apt install ./" +
                LINUX_INSTALLER + "</code> in the folder that holds it.</p>\n";
    } else {
        page +=
            "<p>This server offers no installer for download. Ask whoever runs it, or install Ombrel from "
            "your distribution's packages.</p>\n";
    }
    page += "</body>\n</html>\n";
    return page;
}

}  // namespace ombrel::proxy
