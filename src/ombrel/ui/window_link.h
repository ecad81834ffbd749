#pragma once
// How a worker thread reaches a window that may close at any moment: the window holds a
// WindowLink and detaches it in its destructor; the worker keeps a shared pointer to it and
// posts through it. A post made after the window is gone is dropped, and one made before runs
// only if the window still exists when the main thread gets to it.
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

#include "ombrel/ui/dialogs.h"

namespace ombrel::ui {

class WindowLink {
  public:
    explicit WindowLink(QObject* window) : window_(window) {}

    // Any thread. False when the window is gone.
    bool post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        return window_ != nullptr && post_to_main(window_, std::move(fn));
    }
    // Main thread, from the window's destructor.
    void detach() {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
    }

  private:
    std::mutex mutex_;
    QObject* window_;
};

}  // namespace ombrel::ui
