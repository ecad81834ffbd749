/*
 * Works out where files live by trying OMBREL_HOME first, then the installed layout, then the
 * project folder. The small helpers read the environment and the executable's location, and the
 * public getters join file names onto the folder they choose. Nothing is cached, so a changed
 * variable takes effect at the next call. Several getters also create their folder, so asking for
 * a path can touch the disk.
 */
#include "ombrel/base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ombrel::paths {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both give the empty string, so callers treat them alike.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

std::string join(const std::string& a, const std::string& b) {
    return a + "/" + b;
}

// $HOME, else the home folder of the account in the password database.
std::string home_dir() {
    std::string h = env("HOME");
    if (!h.empty()) {
        return h;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    // Holds the strings that `pw` points to, so the folder name must be copied into the result
    // before this goes out of scope.
    std::vector<char> buf(16384);
    // A user without an entry also returns 0, but with `found` null, so both are checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return "/tmp";
}

// A relative value is ignored: XDG_CONFIG_HOME=conf gives $HOME/.config, not a folder that depends
// on the working directory.
std::string xdg(const char* var, const char* fallback_under_home) {
    std::string v = env(var);
    if (!v.empty() && v[0] == '/') {
        return v;
    }
    return join(home_dir(), fallback_under_home);
}

std::string exe_dir() {
    std::string exe = executable_path();
    return exe.empty() ? std::string(".") : fs::path(exe).parent_path().string();
}

std::string ombrel_home() {
    return env("OMBREL_HOME");
}

std::string project_dir() {
    return OMBREL_SOURCE_DIR;
}

// Goes up one level from the executable's folder: /usr/bin/ombrel gives /usr/share/ombrel.
std::string installed_share_dir() {
    return (fs::path(exe_dir()).parent_path() / "share" / "ombrel").string();
}

std::string app_data_dir() {
    return join(xdg("XDG_CONFIG_HOME", ".config"), "Ombrel");
}

std::string log_dir() {
    return join(join(xdg("XDG_STATE_HOME", ".local/state"), "Ombrel"), "logs");
}

std::string data_home_dir() {
    return join(xdg("XDG_DATA_HOME", ".local/share"), "Ombrel");
}

// The folder that holds the writable files, created when it is the program's own.
std::string writable_dir() {
    std::string home = ombrel_home();
    if (!home.empty()) {
        make_dirs(home);
        return home;
    }
    if (is_bundled()) {
        std::string dir = app_data_dir();
        make_dirs(dir);
        return dir;
    }
    return project_dir();
}

}  // namespace

// Judged by the error code, because create_directories also returns false when the folder was
// already there.
bool make_dirs(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return !ec || fs::is_directory(dir);
}

std::string executable_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

bool is_bundled() {
    // The override wins over the look at the disk. A non-empty value other than "1" selects the
    // development layout.
    std::string forced = env("OMBREL_BUNDLED");
    if (!forced.empty()) {
        return forced == "1";
    }
    std::error_code ec;
    return fs::is_directory(installed_share_dir(), ec);
}

std::string get_config_dir() {
    return writable_dir();
}

std::string get_config_path() {
    return join(get_config_dir(), "config.json");
}

// Follows the resources, not the writable folder, so OMBREL_HOME does not move it.
std::string get_config_example_path() {
    return join(get_resources_dir(), "config.json.example");
}

std::string get_log_path() {
    std::string home = ombrel_home();
    if (!home.empty()) {
        std::string dir = join(home, "logs");
        make_dirs(dir);
        return join(dir, "ombrel.log");
    }
    if (is_bundled()) {
        std::string dir = log_dir();
        make_dirs(dir);
        return join(dir, "ombrel.log");
    }
    // In a development run the log sits directly in the project folder, without a logs folder.
    return join(project_dir(), "ombrel.log");
}

std::string get_lock_path() {
    return join(writable_dir(), ".ombrel.lock");
}

std::string get_templates_path() {
    return join(writable_dir(), "templates.json");
}

std::string get_models_dir() {
    std::string home = ombrel_home();
    std::string dir;
    if (!home.empty()) {
        dir = join(home, "models");
    } else if (is_bundled()) {
        // Installed models go under the data folder, apart from the configuration that
        // writable_dir would give.
        dir = join(data_home_dir(), "models");
    } else {
        dir = join(project_dir(), "models");
    }
    make_dirs(dir);
    return dir;
}

std::string get_resources_dir() {
    if (is_bundled()) {
        return installed_share_dir();
    }
    return join(project_dir(), "resources");
}

std::string get_icons_dir() {
    return join(get_resources_dir(), "icons");
}

// Does not ask is_bundled: without OMBREL_HOME the key is in the user's data folder even in a
// development run, outside the project folder.
std::string get_seal_key_path() {
    std::string home = ombrel_home();
    if (!home.empty()) {
        make_dirs(home);
        return join(home, "seal.key");
    }
    std::string dir = data_home_dir();
    make_dirs(dir);
    return join(dir, "seal.key");
}

// Derived from the config path, so these files move with config.json. An absolute `name` would
// replace the folder altogether.
std::string beside_config(const std::string& name) {
    return (fs::path(get_config_path()).parent_path() / name).string();
}

// The path is normalised as text only, so ".." parts disappear without the library having to
// exist.
std::string get_engines_plugin_path() {
    return (fs::path(exe_dir()) / OMBREL_ENGINES_DIR / "libombrel-engines.so").lexically_normal().string();
}

}  // namespace ombrel::paths
