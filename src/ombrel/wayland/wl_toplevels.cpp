/*
 * Keeps a linked list of the compositor's windows and finds the activated one in it. The manager's
 * toplevel event adds a Handle, whose own events fill a pending description; the done event copies
 * that into the applied one, and the closed event unlinks and frees the Handle. `activated` makes
 * a round trip first, so that events already sent are applied before it scans the list.
 */
#include "ombrel/wayland/wl_toplevels.h"

#include <wayland-client.h>

#include <cstdint>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace ombrel::wayland_platform {

// Serves as the listener data of one toplevel; `owner` lets the static closed handler reach the
// list it must be removed from.
struct WlToplevels::Handle {
    WlToplevels* owner = nullptr;
    zwlr_foreign_toplevel_handle_v1* proxy = nullptr;
    Handle* next = nullptr;
    Window pending, current;
    bool pending_activated = false, activated = false;
};

namespace {

using Handle = WlToplevels::Handle;

void on_title(void* data, zwlr_foreign_toplevel_handle_v1*, const char* title) {
    static_cast<Handle*>(data)->pending.title = title;
}

void on_app_id(void* data, zwlr_foreign_toplevel_handle_v1*, const char* app_id) {
    static_cast<Handle*>(data)->pending.app_id = app_id;
}

void on_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}

void on_state(void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
    auto* h = static_cast<Handle*>(data);
    // Each state event carries the full set of states, so the flag starts from false: a set with
    // "activated" raises it, and a later set without it clears it.
    h->pending_activated = false;
    const auto* begin = static_cast<const std::uint32_t*>(states->data);
    // The array's size is in bytes: 8 bytes hold two states.
    for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
        if (begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) {
            h->pending_activated = true;
        }
    }
}

void on_done(void* data, zwlr_foreign_toplevel_handle_v1*) {
    auto* h = static_cast<Handle*>(data);
    // The pending copy is kept, not cleared, so a later batch that changes only the title still
    // carries the earlier app id.
    h->current = h->pending;
    h->activated = h->pending_activated;
}

void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

}  // namespace

// Walks the links rather than the nodes, so removing the first entry needs no special case.
// `handle` is freed here and must not be used afterwards.
void WlToplevels::forget(Handle* handle) {
    for (Handle** link = &first_; *link != nullptr; link = &(*link)->next) {
        if (*link == handle) {
            *link = handle->next;
            break;
        }
    }
    zwlr_foreign_toplevel_handle_v1_destroy(handle->proxy);
    delete handle;
}

void WlToplevels::on_closed(void* data, zwlr_foreign_toplevel_handle_v1*) {
    auto* h = static_cast<Handle*>(data);
    h->owner->forget(h);
}

void WlToplevels::on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* proxy) {
    auto* self = static_cast<WlToplevels*>(data);
    auto* h = new Handle();
    h->owner = self;
    h->proxy = proxy;
    h->next = self->first_;
    self->first_ = h;
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        .title = on_title,
        .app_id = on_app_id,
        .output_enter = on_output,
        .output_leave = on_output,
        .state = on_state,
        .done = on_done,
        .closed = &WlToplevels::on_closed,
        .parent = on_parent,
    };
    zwlr_foreign_toplevel_handle_v1_add_listener(proxy, &listener, h);
}

// From here on `available` is false and `activated` returns nothing; the remaining handles stay
// listed until they close or the destructor frees them.
void WlToplevels::on_finished(void* data, zwlr_foreign_toplevel_manager_v1*) {
    auto* self = static_cast<WlToplevels*>(data);
    zwlr_foreign_toplevel_manager_v1_destroy(self->manager_);
    self->manager_ = nullptr;
}

WlToplevels::WlToplevels(WlConnection& connection) : connection_(connection) {
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
        connection_.bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
    if (manager_ == nullptr) {
        return;
    }
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {
        .toplevel = &WlToplevels::on_toplevel,
        .finished = &WlToplevels::on_finished,
    };
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
    connection_.roundtrip();  // the toplevels that exist now
}

WlToplevels::~WlToplevels() {
    // `forget` moves `first_` on to the next entry, which is what ends this loop.
    while (first_ != nullptr) {
        forget(first_);
    }
    if (manager_ != nullptr) {
        zwlr_foreign_toplevel_manager_v1_stop(manager_);
        zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }
    // The requests above are only queued; the flush sends them without waiting for an answer.
    wl_display_flush(connection_.display());
}

std::optional<WlToplevels::Window> WlToplevels::activated() {
    if (manager_ == nullptr || !connection_.roundtrip()) {
        return std::nullopt;
    }
    for (Handle* h = first_; h != nullptr; h = h->next) {
        if (h->activated) {
            return h->current;
        }
    }
    return std::nullopt;
}

}  // namespace ombrel::wayland_platform
