#pragma once
// The compositor's toplevel windows through zwlr_foreign_toplevel_manager_v1 (wlroots
// compositors): which one is activated, with its application id and title. Serving thread of
// the connection only.
#include <optional>
#include <string>

#include "ombrel/wayland/wl_connection.h"

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace ombrel::wayland_platform {

class WlToplevels {
  public:
    struct Window {
        std::string app_id;
        std::string title;
    };

    explicit WlToplevels(WlConnection& connection);
    ~WlToplevels();
    WlToplevels(const WlToplevels&) = delete;
    WlToplevels& operator=(const WlToplevels&) = delete;

    bool available() const { return manager_ != nullptr; }
    // The activated toplevel as the compositor last described it; nothing when none is.
    std::optional<Window> activated();

    struct Handle;  // one toplevel: its pending and its applied description

  private:
    static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1* manager,
                            zwlr_foreign_toplevel_handle_v1* handle);
    static void on_finished(void* data, zwlr_foreign_toplevel_manager_v1* manager);
    static void on_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle);
    void forget(Handle* handle);

    WlConnection& connection_;
    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    Handle* first_ = nullptr;  // every live toplevel, linked
};

}  // namespace ombrel::wayland_platform
