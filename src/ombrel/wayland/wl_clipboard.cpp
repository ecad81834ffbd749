/*
 * Sets and reads the clipboard by speaking either data-control protocol through raw proxies, with
 * one table of interfaces for each. Incoming offers collect their MIME types until a selection
 * event makes one current; text() then asks its owner to write into a pipe. Outgoing text lives in
 * a Source that answers send events until the compositor cancels it. The handlers run while the
 * connection dispatches, which includes each roundtrip and wait_fd, so selection_, own_ and
 * device_ can change across such calls.
 */
#include "ombrel/wayland/wl_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace ombrel::wayland_platform {

// The interfaces of one data-control protocol; both protocols number their messages alike:
// manager (create_data_source, get_data_device, destroy), device (set_selection, destroy,
// set_primary_selection; events data_offer, selection, finished, primary_selection), source
// (offer, destroy; events send, cancelled), offer (receive, destroy; event offer).
struct Protocol {
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    const wl_interface* offer;
    std::uint32_t max_version;
    std::uint32_t primary_since;  // the device version that has the primary selection
};

namespace {

const Protocol EXT = {&ext_data_control_manager_v1_interface,
                      &ext_data_control_device_v1_interface,
                      &ext_data_control_source_v1_interface,
                      &ext_data_control_offer_v1_interface,
                      1,
                      1};
// Here the primary selection needs version 2: a compositor that offers version 1 gets a version 1
// device, and set_text then leaves the primary selection alone.
const Protocol WLR = {&zwlr_data_control_manager_v1_interface,
                      &zwlr_data_control_device_v1_interface,
                      &zwlr_data_control_source_v1_interface,
                      &zwlr_data_control_offer_v1_interface,
                      2,
                      2};

// Request numbers as they go on the wire. Each interface counts its own requests from 0, so the
// values repeat between groups and must follow the protocol's order.
enum : std::uint32_t {
    MANAGER_CREATE_DATA_SOURCE = 0,
    MANAGER_GET_DATA_DEVICE = 1,
    MANAGER_DESTROY = 2,
    DEVICE_SET_SELECTION = 0,
    DEVICE_DESTROY = 1,
    DEVICE_SET_PRIMARY_SELECTION = 2,
    SOURCE_OFFER = 0,
    SOURCE_DESTROY = 1,
    OFFER_RECEIVE = 0,
    OFFER_DESTROY = 1,
};

// The text types we offer, and the order in which we ask another owner for them.
constexpr std::array<std::string_view, 5> TEXT_TYPES = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                                        "STRING", "TEXT"};
constexpr int READ_TIMEOUT_MS = 1000;
constexpr int WRITE_TIMEOUT_MS = 1000;

void destroy(wl_proxy* proxy, std::uint32_t opcode) {
    wl_proxy_marshal_flags(proxy, opcode, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
}

// libwayland picks the handler by event number, so the members of these listener structs must
// stand in the protocol's event order.
struct DeviceListener {
    void (*data_offer)(void*, wl_proxy*, wl_proxy*);
    void (*selection)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
    void (*primary_selection)(void*, wl_proxy*, wl_proxy*);
};
struct SourceListener {
    void (*send)(void*, wl_proxy*, const char*, int);
    void (*cancelled)(void*, wl_proxy*);
};
struct OfferListener {
    void (*offer)(void*, wl_proxy*, const char*);
};

// The listener is kept by address, not copied, hence the static objects passed in; data becomes
// the proxy's user data, which drop_offer and text() read back as an Offer.
template <typename Listener>
void listen(wl_proxy* proxy, const Listener* listener, void* data) {
    wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(listener)), data);
}

// Writes all of `text` to `fd` unless the reader stops reading for WRITE_TIMEOUT_MS. No events
// are handled meanwhile: the source being served stays as it is.
bool write_all(int fd, const std::string& text) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            // The reader closed its end: take back the SIGPIPE that the serving thread blocks.
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            const timespec now{0, 0};
            (void)sigtimedwait(&pipe_set, nullptr, &now);
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        // A full pipe gives EAGAIN and waits for room, with the time limit counted anew each time.
        // With 100000 bytes and the usual 65536-byte pipe, the first write takes 65536, and the
        // remaining 34464 follow as the reader drains it.
        if (n == 0 || (errno != EAGAIN && errno != EINTR) || ::poll(&p, 1, WRITE_TIMEOUT_MS) <= 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

struct WlClipboard::Offer {
    std::vector<std::string> types;
};

struct WlClipboard::Source {
    WlClipboard* owner;
    wl_proxy* proxy;
    std::string text;
};

WlClipboard::WlClipboard(WlConnection& connection) : connection_(connection) {
    if (connection_.seat() == nullptr) {
        return;
    }
    for (const Protocol* p : {&EXT, &WLR}) {
        manager_ = static_cast<wl_proxy*>(connection_.bind(p->manager, p->max_version));
        if (manager_ != nullptr) {
            protocol_ = p;
            break;
        }
    }
    if (manager_ == nullptr) {
        return;
    }
    device_ = wl_proxy_marshal_flags(manager_, MANAGER_GET_DATA_DEVICE, protocol_->device,
                                     wl_proxy_get_version(manager_), 0, nullptr, connection_.seat());
    static const DeviceListener listener = {&WlClipboard::on_data_offer, &WlClipboard::on_selection,
                                            &WlClipboard::on_finished, &WlClipboard::on_primary_selection};
    listen(device_, &listener, this);
    connection_.roundtrip();  // the current selection arrives
}

WlClipboard::~WlClipboard() {
    drop_offer(selection_);
    drop_offer(primary_);
    for (Source* s : {own_, own_primary_}) {
        if (s != nullptr) {
            destroy(s->proxy, SOURCE_DESTROY);
            delete s;
        }
    }
    if (device_ != nullptr) {
        destroy(device_, DEVICE_DESTROY);
    }
    if (manager_ != nullptr) {
        destroy(manager_, MANAGER_DESTROY);
    }
    wl_display_flush(connection_.display());
}

void WlClipboard::drop_offer(wl_proxy*& offer) {
    if (offer != nullptr) {
        delete static_cast<Offer*>(wl_proxy_get_user_data(offer));
        destroy(offer, OFFER_DESTROY);
        offer = nullptr;
    }
}

// The offer's MIME types follow right after this event, so the listener must be attached here,
// before the next event is dispatched.
void WlClipboard::on_data_offer(void*, wl_proxy*, wl_proxy* offer) {
    static const OfferListener listener = {&WlClipboard::on_offer_mime};
    listen(offer, &listener, new Offer());
}

void WlClipboard::on_offer_mime(void* data, wl_proxy*, const char* mime) {
    static_cast<Offer*>(data)->types.emplace_back(mime);
}

void WlClipboard::on_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WlClipboard*>(data);
    // A null offer means an empty selection and simply clears the pointer. The old offer is
    // dropped only when it differs, or the one still in use would be freed.
    if (self->selection_ != offer) {
        self->drop_offer(self->selection_);
        self->selection_ = offer;
    }
}

void WlClipboard::on_primary_selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WlClipboard*>(data);
    if (self->primary_ != offer) {
        self->drop_offer(self->primary_);
        self->primary_ = offer;
    }
}

void WlClipboard::on_finished(void* data, wl_proxy*) {
    // The seat went away: the device is dead and nothing can be set or read any more.
    auto* self = static_cast<WlClipboard*>(data);
    self->drop_offer(self->selection_);
    self->drop_offer(self->primary_);
    destroy(self->device_, DEVICE_DESTROY);
    self->device_ = nullptr;
}

// Each offered type gets the same bytes, so the MIME type is ignored. The descriptor is ours to
// close, and closing it tells the reader that the text has ended.
void WlClipboard::on_send(void* data, wl_proxy*, const char*, int fd) {
    auto* source = static_cast<Source*>(data);
    WlClipboard* self = source->owner;
    const bool complete = write_all(fd, source->text);
    ::close(fd);
    // A read that broke off, or one from a source since replaced, does not count as fetched.
    if (complete && source == self->own_) {
        std::lock_guard lock(self->fetched_.mutex);
        self->fetched_.done = true;
        self->fetched_.cv.notify_all();
    }
}

void WlClipboard::on_cancelled(void* data, wl_proxy*) {
    auto* source = static_cast<Source*>(data);
    WlClipboard* self = source->owner;
    // The pointers are compared because the cancel may be for an older source: after setting "a"
    // and then "b", the cancel for "a" finds own_ already at "b" and frees only the old one.
    if (self->own_ == source) {
        self->own_ = nullptr;
    }
    if (self->own_primary_ == source) {
        self->own_primary_ = nullptr;
    }
    destroy(source->proxy, SOURCE_DESTROY);
    delete source;
}

WlClipboard::Source* WlClipboard::make_source(const std::string& text) {
    wl_proxy* proxy = wl_proxy_marshal_flags(manager_, MANAGER_CREATE_DATA_SOURCE, protocol_->source,
                                             wl_proxy_get_version(manager_), 0, nullptr);
    auto* source = new Source{this, proxy, text};
    static const SourceListener listener = {&WlClipboard::on_send, &WlClipboard::on_cancelled};
    listen(proxy, &listener, source);
    for (std::string_view type : TEXT_TYPES) {
        const std::string t(type);
        wl_proxy_marshal_flags(proxy, SOURCE_OFFER, nullptr, wl_proxy_get_version(proxy), 0, t.c_str());
    }
    return source;
}

bool WlClipboard::set_text(const std::string& text, bool primary) {
    if (device_ == nullptr) {
        return false;
    }
    {
        // Cleared before the new source exists, so a read of the earlier text cannot pass for a
        // read of this one.
        std::lock_guard lock(fetched_.mutex);
        fetched_.done = false;
    }
    // The source set before stays alive until the compositor cancels it.
    own_ = make_source(text);
    wl_proxy_marshal_flags(device_, DEVICE_SET_SELECTION, nullptr, wl_proxy_get_version(device_), 0, own_->proxy);
    if (primary && wl_proxy_get_version(device_) >= protocol_->primary_since) {
        own_primary_ = make_source(text);
        wl_proxy_marshal_flags(device_, DEVICE_SET_PRIMARY_SELECTION, nullptr, wl_proxy_get_version(device_), 0,
                               own_primary_->proxy);
    }
    // The roundtrip brings in a cancel if the compositor has already replaced the text; own_ is
    // then null and the call fails.
    return connection_.roundtrip() && own_ != nullptr;
}

bool WlClipboard::holds_own() {
    // Without the roundtrip, a cancel still in the socket would go unseen and own_ would look
    // current.
    connection_.roundtrip();
    return own_ != nullptr;
}

std::optional<std::string> WlClipboard::text() {
    if (device_ == nullptr || !connection_.roundtrip()) {
        return std::nullopt;
    }
    // Our own text is returned directly: reading it through a pipe would need this same thread to
    // write and read at once, and a text larger than the pipe would stall in write_all.
    if (own_ != nullptr) {
        return own_->text;
    }
    if (selection_ == nullptr) {
        return std::nullopt;
    }
    const auto& offered = static_cast<Offer*>(wl_proxy_get_user_data(selection_))->types;
    std::string type;
    // The outer loop sets the preference and the first match stays: an owner that lists STRING
    // before UTF8_STRING is still asked for UTF8_STRING.
    for (std::string_view wanted : TEXT_TYPES) {
        for (const auto& t : offered) {
            if (type.empty() && t == wanted) {
                type = t;
            }
        }
    }
    int fds[2];
    if (type.empty() || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::nullopt;
    }
    wl_proxy_marshal_flags(selection_, OFFER_RECEIVE, nullptr, wl_proxy_get_version(selection_), 0, type.c_str(),
                           fds[1]);
    // The request must leave before we wait for its answer. Our copy of the write end is then
    // closed, since read would not report the end of the text while it stayed open.
    wl_display_flush(connection_.display());
    ::close(fds[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(READ_TIMEOUT_MS);
    for (;;) {
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // An empty pipe hands over to wait_fd for the time left, which keeps Wayland events moving
        // meanwhile. A timeout drops the part already read: the caller gets the whole text or
        // nothing.
        if ((errno != EAGAIN && errno != EINTR) || left.count() <= 0 ||
            !connection_.wait_fd(fds[0], POLLIN, static_cast<int>(left.count()))) {
            ::close(fds[0]);
            return std::nullopt;  // the owner does not answer
        }
    }
    ::close(fds[0]);
    return out;
}

}  // namespace ombrel::wayland_platform
