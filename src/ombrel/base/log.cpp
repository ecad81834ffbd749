/*
 * Turns each log record into one stamped line and writes it to the log file and the console, or
 * hands it unstamped to a sink when one is set. The public writers all end in write_lines, which
 * drops debug records, picks the route and calls the observer last. One mutex guards the shared
 * settings and the output, and the console functions at the end use the same one. A failure's
 * chain of causes is first flattened into text lines, so that a record and its trace go out
 * together.
 */
#include "ombrel/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cxxabi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace ombrel::log {

namespace {

// Guards the four variables below as well as the writes themselves. It is not recursive, so code
// that holds it must not log or call foreign code that might.
std::mutex g_mutex;
std::FILE* g_file = nullptr;
bool g_to_stderr = false;
void (*g_sink)(Level, std::string_view) = nullptr;
std::function<void(Level, const std::string&)> g_observer;

const char* level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARNING";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

}  // namespace

void init(const std::string& path) {
    std::lock_guard lock(g_mutex);
    // Calling this again replaces the file: the old stream is closed under the lock, so no record
    // can be halfway into it.
    if (g_file != nullptr) {
        std::fclose(g_file);
    }
    // Emptied at every start, then appended to: when a second start empties the file of a
    // running instance, that instance goes on writing at the new end instead of leaving a hole.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    // The stream takes over the descriptor. If either step fails, g_file stays null and records
    // still reach the console.
    g_file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (fd >= 0 && g_file == nullptr) {
        ::close(fd);
    }
}

std::string format_line(Level level, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    // The remainder is the part strftime cannot print: 1700000000123 ms gives 123, and a remainder
    // of 7 is padded to "007".
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{},{:03d} [{}] {}", stamp, static_cast<int>(ms), level_name(level), message);
}

// Walks from the failure to its causes, one line per exception. The limit of 16 keeps a very long
// chain from flooding the log.
std::vector<std::string> failure_trace(const std::exception& failure) {
    std::vector<std::string> lines;
    const std::exception* current = &failure;
    std::exception_ptr holder;  // keeps a rethrown cause alive while it is described
    for (int depth = 0; current != nullptr && depth < 16; ++depth) {
        int status = 0;
        const char* mangled = typeid(*current).name();
        // The demangler returns memory from malloc, hence std::free as the deleter. When it fails,
        // the raw type name is printed instead.
        std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         std::free);
        lines.push_back(fmt::format("  {}{}: {}", depth == 0 ? "" : "caused by ",
                                    status == 0 && demangled ? demangled.get() : mangled, current->what()));
        const auto* nested = dynamic_cast<const std::nested_exception*>(current);
        current = nullptr;
        // The pointer is null when the nested exception was created while nothing was being
        // handled; the chain ends there.
        if (nested != nullptr && nested->nested_ptr()) {
            holder = nested->nested_ptr();
            try {
                // Rethrowing is the only way to look inside an exception_ptr. `nested` may point
                // into the exception held so far, so it must not be used after `holder` is
                // replaced.
                std::rethrow_exception(holder);
            } catch (const std::exception& cause) {
                current = &cause;
                // `cause` lives in `holder`, which outlives this catch block.
            } catch (...) {
                lines.emplace_back("  caused by a failure that is not a std::exception");
            }
        }
    }
    return lines;
}

static void write_lines(Level level, std::string_view message, const std::vector<std::string>& trace) {
    if (level == Level::Debug) {
        return;
    }
    void (*sink)(Level, std::string_view) = nullptr;
    {
        std::lock_guard lock(g_mutex);
        // The pointer is copied under the lock and called after its release, so a sink that logs
        // or takes its own locks cannot deadlock here.
        sink = g_sink;
    }
    if (sink != nullptr) {
        // The program stamps and writes the record; the trace lines travel inside the message.
        std::string whole(message);
        for (const auto& line : trace) {
            whole += "\n" + line;
        }
        sink(level, whole);
        return;
    }
    // The record is complete before the lock is taken, which keeps the locked part short and puts
    // the trace directly under its message.
    std::string text = format_line(level, message);
    for (const auto& line : trace) {
        text += "\n" + line;
    }
    std::function<void(Level, const std::string&)> observer;
    {
        std::lock_guard lock(g_mutex);
        if (g_file != nullptr) {
            std::fputs(text.c_str(), g_file);
            std::fputc('\n', g_file);
            // Flushed at every record, so that the last lines are not left in the buffer if the
            // process dies.
            std::fflush(g_file);
        }
        std::FILE* console = g_to_stderr ? stderr : stdout;
        std::fputs(text.c_str(), console);
        std::fputc('\n', console);
        std::fflush(console);
        // Copied for the same reason as the sink: the observer may log or replace itself while it
        // runs. It gets the bare message, without stamp or trace.
        observer = g_observer;
    }
    if (observer) {
        observer(level, std::string(message));
    }
}

void write(Level level, std::string_view message) {
    write_lines(level, message, {});
}

void write_failure(std::string_view message, const std::exception& failure) {
    write_lines(Level::Error, message, failure_trace(failure));
}

// Affects log records only; the console functions keep writing to standard output.
void to_standard_error() {
    std::lock_guard lock(g_mutex);
    g_to_stderr = true;
}

void forward_to(void (*sink)(Level level, std::string_view message)) {
    std::lock_guard lock(g_mutex);
    g_sink = sink;
}

void set_observer(std::function<void(Level, const std::string&)> observer) {
    std::lock_guard lock(g_mutex);
    g_observer = std::move(observer);
}

}  // namespace ombrel::log

namespace ombrel::console {

namespace {
// One lock for everything written to standard output, so that a log record never lands in the
// middle of a console line.
std::mutex& g_console_mutex = log::g_mutex;
}  // namespace

// The carriage return and the erase sequence wipe a progress text still on the row, so a shorter
// line leaves no remains of a longer one.
void line(std::string_view text) {
    std::lock_guard lock(g_console_mutex);
    std::fputs("\r\x1b[K", stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void progress(std::string_view text) {
    std::lock_guard lock(g_console_mutex);
    std::fputs("\r\x1b[K", stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without a line end a buffered terminal stream would hold the text back, so it is flushed by
    // hand.
    std::fflush(stdout);
}

void raw(std::string_view text) {
    std::lock_guard lock(g_console_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ombrel::console
