#pragma once
// The clipboard through a data-control protocol (ext-data-control-v1, else the wlroots
// zwlr_data_control_manager_v1): set and read without keyboard focus, which a tray program
// never has. Both protocols carry the same messages; the one the compositor offers is used.
// Serving thread of the connection only.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ombrel/wayland/wl_connection.h"

struct wl_proxy;

namespace ombrel::wayland_platform {

class WlClipboard {
  public:
    explicit WlClipboard(WlConnection& connection);
    ~WlClipboard();
    WlClipboard(const WlClipboard&) = delete;
    WlClipboard& operator=(const WlClipboard&) = delete;

    // Whether the compositor offers data control for our seat.
    bool available() const { return device_ != nullptr; }
    // The selection's text; nothing when it holds no text or its owner does not answer.
    std::optional<std::string> text();
    // Offers `text` as the selection (and as the primary selection with `primary`).
    bool set_text(const std::string& text, bool primary);
    // Whether the selection is still the text we set last.
    bool holds_own();

    // Set (from the serving thread) when a client has read the text set last; callers wait on
    // it from any thread.
    struct Fetched {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    Fetched& fetched() { return fetched_; }

  private:
    struct Offer;
    struct Source;
    static void on_data_offer(void* data, wl_proxy* device, wl_proxy* offer);
    static void on_selection(void* data, wl_proxy* device, wl_proxy* offer);
    static void on_finished(void* data, wl_proxy* device);
    static void on_primary_selection(void* data, wl_proxy* device, wl_proxy* offer);
    static void on_offer_mime(void* data, wl_proxy* offer, const char* mime);
    static void on_send(void* data, wl_proxy* source, const char* mime, int fd);
    static void on_cancelled(void* data, wl_proxy* source);

    Source* make_source(const std::string& text);
    void drop_offer(wl_proxy*& offer);

    WlConnection& connection_;
    const struct Protocol* protocol_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* device_ = nullptr;
    wl_proxy* selection_ = nullptr;  // the current selection's offer
    wl_proxy* primary_ = nullptr;    // the current primary selection's offer
    Source* own_ = nullptr;          // the source of the text set last, while it is the selection
    Source* own_primary_ = nullptr;
    Fetched fetched_;
};

}  // namespace ombrel::wayland_platform
