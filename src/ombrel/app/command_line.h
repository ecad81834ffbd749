#pragma once
// The options of the `ombrel` executable. Each option is one row of the table in
// command_line.cpp: a new option adds a row and, when it does something new, a `Command`.
#include <string>
#include <vector>

namespace ombrel::app {

enum class Command {
    run,      // no option: start the application
    help,     // --help, -h
    version,  // --version
    press,    // --press: the running instance's hotkey goes down
    release,  // --release: and up
    toggle,   // --toggle: down when up, up when down
};

struct CommandLine {
    Command command = Command::run;
    // Set when the arguments are refused; `command` is then meaningless.
    std::string error;
};

// `args` without the program name. At most one option; anything else is refused.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The --help text, ending with a line end.
std::string usage_text();
// "ombrel 1.7.1" with a line end: the --version text.
std::string version_text();

// Acts on the options that end the process before start-up: prints the usage or the version
// to standard output (status 0), or the refusal and the usage to standard error (status 2). The
// key commands go to the running instance's control socket: status 0 when it carried them out,
// else 1 with the reason on standard error.
// Returns -1 for `Command::run` and any command start-up handles itself.
int run_early_command(const CommandLine& command_line);

}  // namespace ombrel::app
