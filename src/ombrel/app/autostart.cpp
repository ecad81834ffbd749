/*
 * Turns start at login on or off by writing or deleting one desktop entry, and answers whether it
 * is on by reading that entry back. Nothing is remembered between calls: each works out the path
 * again from the environment. The program's path is escaped before it goes into the entry's text.
 */
#include "ombrel/app/autostart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ombrel/base/atomic_file.h"
#include "ombrel/base/paths.h"

namespace ombrel::autostart {

namespace {

// An Exec= argument: quoted when it holds a reserved character, with ", `, $ and \ escaped
// inside the quotes, and % doubled so that it is not read as a field code.
std::string exec_argument(const std::string& arg) {
    bool quote = arg.empty();
    std::string escaped;
    for (char c : arg) {
        if (std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr) {
            quote = true;
        }
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
        // The percent sign is doubled even when no quotes follow: /opt/50% becomes /opt/50%%.
        if (c == '%') {
            escaped += '%';
        }
    }
    if (!quote) {
        return escaped;
    }
    // Inside quotes the format's string escaping applies as well: each backslash doubles again.
    std::string text;
    // A dollar sign arrives here with one backslash before it and leaves with two; a literal
    // backslash arrives as two and leaves as four.
    for (char c : escaped) {
        text += c;
        if (c == '\\') {
            text += '\\';
        }
    }
    return "\"" + text + "\"";
}

}  // namespace

std::string entry_path() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative or empty XDG_CONFIG_HOME is passed over in favour of .config under HOME.
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : "") + "/.config";
    }
    return base + "/autostart/ombrel.desktop";
}

bool is_enabled() {
    auto text = read_file(entry_path());
    if (!text) {
        return false;
    }
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "Hidden=true") {
            return false;
        }
    }
    return true;
}

std::string entry_text(const std::string& executable) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Ombrel\n"
        "Comment=Push-to-talk dictation\n"
        "Exec={}\n"
        "Icon=ombrel\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_argument(executable));
}

void enable(const std::string& executable) {
    if (executable.empty() || executable[0] != '/') {
        throw FileError("the autostart entry needs the program's absolute path");
    }
    const std::string path = entry_path();
    posix_file_layer().make_dirs(parent_dir(path));
    // The new text has no Hidden line, so enabling also brings back an entry that was hidden.
    write_file_atomic(path, entry_text(executable));
}

void disable() {
    const std::string path = entry_path();
    // A missing entry is already the wanted result, so ENOENT passes and a second call succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw FileError(fmt::format("cannot remove {}: {}", path, std::strerror(errno)));
    }
}

}  // namespace ombrel::autostart
