/*
 * Registers itself as the log observer on construction and appends each reported record, level and
 * message, to a list that tests then query by text, level or prefix. Recording and queries take
 * the same mutex, so a test may look while other threads still log.
 */
#pragma once
// Collects the log records written while it lives.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/base/log.h"

namespace ombrel::testing {

class LogCapture {
  public:
    LogCapture() {
        // The callback holds `this`, which is why the class can't be copied.
        log::set_observer([this](log::Level l, const std::string& m) {
            std::lock_guard lock(mutex_);
            records_.emplace_back(l, m);
        });
    }
    // Clears the observer instead of restoring an earlier one, so captures shouldn't be nested.
    ~LogCapture() { log::set_observer(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Takes no lock itself: count() locks, and the mutex isn't recursive.
    bool has(const std::string& needle) { return count(needle) > 0; }
    // Unlike the overload above, this needs the whole message to be equal.
    bool has(log::Level level, const std::string& message) {
        std::lock_guard lock(mutex_);
        for (auto& [l, m] : records_) {
            if (l == level && m == message) {
                return true;
            }
        }
        return false;
    }
    int count(const std::string& needle) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto& [l, m] : records_) {
            // Counts matching records, not occurrences within one message.
            n += m.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Whether a record at `level` contains `needle`.
    bool contains(log::Level level, const std::string& needle) {
        std::lock_guard lock(mutex_);
        for (auto& [l, m] : records_) {
            if (l == level && m.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // The messages at `level`, in order.
    std::vector<std::string> at(log::Level level) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto& [l, m] : records_) {
            if (l == level) {
                out.push_back(m);
            }
        }
        return out;
    }
    // Whether a message starts with `prefix`.
    bool has_prefix(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        for (auto& [l, m] : records_) {
            // Searching backwards from position 0 can match only at the start.
            if (m.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return records_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> records_;
};

}  // namespace ombrel::testing
