#pragma once
// Records every log record while alive (the log observer), for assertions on log lines.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ombrel/log.h"

namespace ombrel::testing {

class LogCapture {
  public:
    LogCapture() {
        log::set_observer([this](log::Level level, const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, line});
        });
    }
    ~LogCapture() { log::set_observer(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> at(log::Level level) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [l, text] : lines_) {
            if (l == level) {
                out.push_back(text);
            }
        }
        return out;
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& entry : lines_) {
            out.push_back(entry.second);
        }
        return out;
    }
    bool has(const std::string& text) const {
        for (const auto& line : all()) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }
    bool has_prefix(const std::string& prefix) const {
        for (const auto& line : all()) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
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
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return records_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace ombrel::testing
