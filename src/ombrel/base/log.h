#pragma once
// The program's one log: every record goes to ombrel.log and to standard output, at once.
// Line format: "2026-12-20 23:19:28,123 [INFO] message". Debug records are dropped.
// Thread-safe. Never pass a secret in a message.
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::log {

enum class Level { Debug, Info, Warning, Error };

// Opens (truncating) the log file. Before this call records go to standard output only.
void init(const std::string& path);

void write(Level level, std::string_view message);

// Sends the records meant for standard output to standard error instead: for a command-line
// tool whose standard output is its result.
void to_standard_error();

// Hands every record to `sink` instead of writing it anywhere. A library loaded at run time has
// its own copy of this log, which it points at the program's this way.
void forward_to(void (*sink)(Level level, std::string_view message));

// Observer of every record, for tests; an empty function removes it.
void set_observer(std::function<void(Level, const std::string&)> observer);

template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// An error record followed by the failure's diagnostic: one indented line per exception, the
// failure itself first and then each exception it was raised from (std::nested_exception),
// each as "type: message".
void write_failure(std::string_view message, const std::exception& failure);

template <typename... Args>
void error_with_trace(const std::exception& failure, fmt::format_string<Args...> f, Args&&... args) {
    write_failure(fmt::format(f, std::forward<Args>(args)...), failure);
}

// The diagnostic lines of a failure, as write_failure writes them (exposed for tests).
std::vector<std::string> failure_trace(const std::exception& failure);

// The formatted line as it goes to the file, without the line end (exposed for tests).
std::string format_line(Level level, std::string_view message);

}  // namespace ombrel::log

namespace ombrel::console {

// A finished status line: "\r\x1b[K" + text + "\n" on standard output.
void line(std::string_view text);
// An in-progress status line with no line end, overwritten by the next status line.
void progress(std::string_view text);
// Raw text, as is.
void raw(std::string_view text);

}  // namespace ombrel::console
