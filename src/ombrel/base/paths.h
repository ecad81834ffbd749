#pragma once
// Where every file and folder of the program lives.
//
// Installed layout (the executable has ../share/ombrel beside it): configuration and stores in
// $XDG_CONFIG_HOME/Ombrel, the log in $XDG_STATE_HOME/Ombrel/logs, models and the seal key in
// $XDG_DATA_HOME/Ombrel, resources in <prefix>/share/ombrel. Development run (from the build
// tree): everything in the project folder, resources from its resources/ folder.
// OMBREL_HOME, when set, puts every writable file in that one folder (logs/ and models/ inside).
// OMBREL_BUNDLED=1 or 0 forces the installed or the development layout (tests).
// Every function computes its answer afresh from the environment.
#include <string>

namespace ombrel::paths {

bool is_bundled();
std::string executable_path();          // this program's absolute path (/proc/self/exe)
std::string get_config_dir();           // creates it when installed or under OMBREL_HOME
std::string get_config_path();          // config.json
std::string get_config_example_path();  // config.json.example
std::string get_log_path();             // ombrel.log; creates the log folder when installed
std::string get_lock_path();            // .ombrel.lock
std::string get_templates_path();       // templates.json
std::string get_models_dir();           // creates the models folder at every call
std::string get_icons_dir();            // holds appicon.png
std::string get_resources_dir();        // read-only resources (builtin_templates.json, ...)
std::string get_seal_key_path();        // the per-user key that seals secrets at rest
std::string get_engines_plugin_path();  // the private-mode engines library, beside the executable

// A file beside config.json (history.json, audit.json, banner_state.json).
std::string beside_config(const std::string& name);

// Makes the folder and its missing parents; quiet when it exists. Returns false on failure.
bool make_dirs(const std::string& dir);

}  // namespace ombrel::paths
