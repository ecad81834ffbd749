/*
 * Turns the program's arguments into one command and carries out those that finish without
 * starting the application. A single table drives both the lookup and the help text, so the two
 * cannot list different options. The caller parses first and passes the result to
 * run_early_command; a status of zero or more is the process's exit status, and a negative one
 * means carry on with start-up.
 */
#include "ombrel/app/command_line.h"

#include <fmt/format.h>

#include <cstdio>

#include "ombrel/capture/control_socket.h"

namespace ombrel::app {

namespace {

// A null short_name means the option has no short form; both the lookup and the help text test for
// it before using it.
struct OptionRow {
    const char* name;
    const char* short_name;  // may be null
    Command command;
    const char* help;
};

// The order of the rows is the order of the help text.
constexpr OptionRow OPTIONS[] = {
    {"--help", "-h", Command::help, "show this text and exit"},
    {"--version", nullptr, Command::version, "print the version and exit"},
    {"--press", nullptr, Command::press, "press the hotkey of the running Ombrel (for key bindings)"},
    {"--release", nullptr, Command::release, "release it"},
    {"--toggle", nullptr, Command::toggle, "press it when released, release it when pressed"},
};

int send_key_command(control_socket::Command command) {
    auto outcome = control_socket::send_command(command, control_socket::socket_path());
    if (!outcome.message.empty()) {
        std::fprintf(stderr, "%s\n", outcome.message.c_str());
    }
    return outcome.exit_status;
}

// Matches the whole argument, so "--pre" finds nothing. The pointer refers to the static table and
// stays valid for the whole run.
const OptionRow* find_option(const std::string& arg) {
    for (const auto& row : OPTIONS) {
        if (arg == row.name || (row.short_name != nullptr && arg == row.short_name)) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    if (args.size() > 1) {
        result.error = "one option at a time";
        return result;
    }
    // No arguments leaves the default, Command::run, with an empty error.
    if (args.empty()) {
        return result;
    }
    const OptionRow* row = find_option(args[0]);
    if (row == nullptr) {
        result.error = fmt::format("unknown option '{}'", args[0]);
        return result;
    }
    result.command = row->command;
    return result;
}

std::string usage_text() {
    std::string text =
        "Usage: ombrel [option]\n"
        "\n"
        "Push-to-talk dictation: hold the hotkey, speak, release, and the text is typed where the\n"
        "cursor is. Without an option Ombrel starts in the system tray.\n"
        "\n";
    for (const auto& row : OPTIONS) {
        // The first row gives "-h, --help", which the next line pads to 20 columns so that the
        // descriptions line up.
        std::string names = row.short_name != nullptr ? fmt::format("{}, {}", row.short_name, row.name) : row.name;
        text += fmt::format("  {:<20} {}\n", names, row.help);
    }
    return text;
}

std::string version_text() {
    return fmt::format("ombrel {}\n", OMBREL_VERSION);
}

int run_early_command(const CommandLine& command_line) {
    // Comes before the switch because a refused command line still holds Command::run, which would
    // otherwise start the application.
    if (!command_line.error.empty()) {
        std::fprintf(stderr, "ombrel: %s\n\n%s", command_line.error.c_str(), usage_text().c_str());
        return 2;
    }
    switch (command_line.command) {
        case Command::help:
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        case Command::version:
            std::fputs(version_text().c_str(), stdout);
            return 0;
        case Command::press:
            return send_key_command(control_socket::Command::press);
        case Command::release:
            return send_key_command(control_socket::Command::release);
        case Command::toggle:
            return send_key_command(control_socket::Command::toggle);
        case Command::run:
            break;
    }
    return -1;
}

}  // namespace ombrel::app
