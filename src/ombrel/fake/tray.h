#pragma once
// The tray as the core sees it: an icon that keeps every balloon as "title|message", and an
// active tray that counts menu rebuilds and keeps every notice it was given.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrel/app/tray_state.h"

namespace ombrel::fake {

class FakeTrayIcon : public tray_state::TrayIcon {
  public:
    void notify(const std::string& message, const std::string& title) override {
        std::lock_guard lock(mutex_);
        notes_.push_back(title + "|" + message);
    }
    std::vector<std::string> notes() const {
        std::lock_guard lock(mutex_);
        return notes_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> notes_;
};

class FakeActiveTray : public tray_state::ActiveTray {
  public:
    void request_menu_refresh() override {
        ++refreshes;
        if (fail) {
            throw std::runtime_error("menu gone");
        }
    }
    void set_banner(const Json& banner) override {
        std::lock_guard lock(mutex_);
        banners_.push_back(banner);
    }
    std::vector<Json> banners() const {
        std::lock_guard lock(mutex_);
        return banners_;
    }
    std::atomic<int> refreshes{0};
    std::atomic<bool> fail{false};

  private:
    mutable std::mutex mutex_;
    std::vector<Json> banners_;
};

}  // namespace ombrel::fake
