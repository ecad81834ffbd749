/*
 * Builds the paste services of a Wayland session and sends requests along the routes the
 * compositor allows. One Session holds the connection and what was built on it; the paster and the
 * foreground query share it, so it lives until the last of them goes. Calls on the connection's
 * objects go through run() to its serving thread, while the portal, uinput and the wait for a
 * reader work on the caller's thread. The factory fixes data_control and virtual_keyboard once,
 * and the paster picks its routes from them at each call.
 */
#include "ombrel/wayland/wayland_paster.h"

#include <chrono>
#include <mutex>

#include "ombrel/base/log.h"
#include "ombrel/base/paths.h"
#include "ombrel/wayland/remote_desktop_portal.h"
#include "ombrel/wayland/uinput_keyboard.h"
#include "ombrel/wayland/wl_clipboard.h"
#include "ombrel/wayland/wl_connection.h"
#include "ombrel/wayland/wl_keymap.h"
#include "ombrel/wayland/wl_toplevels.h"
#include "ombrel/wayland/wl_virtual_keyboard.h"

namespace ombrel::wayland_platform {
namespace {

// The RemoteDesktop portal's restore token, beside the configuration.
constexpr const char* PORTAL_TOKEN_FILE = "remote_desktop.json";

// Everything built on one connection; made and destroyed on its serving thread.
struct Session {
    // Declared first so that it is destroyed last: the clipboard below keeps a reference to it.
    std::shared_ptr<WlConnection> connection;
    std::unique_ptr<WlClipboard> clipboard;
    std::unique_ptr<WlVirtualKeyboard> keyboard;
    std::unique_ptr<WlToplevels> toplevels;
    // Where the compositor lacks the virtual keyboard or data control: the desktop's portal
    // (for the keys, else /dev/uinput; for the clipboard).
    std::unique_ptr<RemoteDesktopPortal> portal;
    std::unique_ptr<UinputKeyboard> uinput;
    std::unique_ptr<WlKeymap> keymap;  // the user's layout, for uinput's keys
    bool virtual_keyboard = false;
    bool data_control = false;

    // The route for the next chord outside the connection's thread: the portal while it grants
    // a keyboard (asking the user at the first chord), else uinput; null for none.
    enum class Outside { none, portal, uinput };
    // A null portal or one that is not ready falls through to uinput. The check is made anew for
    // each chord, so a portal that stops being ready hands over to uinput without a rebuild.
    Outside outside_route() {
        if (portal && portal->ready()) {
            return Outside::portal;
        }
        return uinput && uinput->available() ? Outside::uinput : Outside::none;
    }

    // The clipboard is for the serving thread only, so it and the other objects there are torn
    // down by a task on that thread; the connection outlives them because it is still held here.
    ~Session() {
        connection->run<bool>(
            [this] {
                clipboard.reset();
                keyboard.reset();
                toplevels.reset();
                keymap.reset();
                return true;
            },
            false);
    }

    template <typename T>
    T run(std::function<T()> fn, T fallback) {
        return connection->run<T>(std::move(fn), fallback);
    }
};

class WaylandPaster : public platform::Paster {
  public:
    explicit WaylandPaster(std::shared_ptr<Session> session) : s_(std::move(session)) {}

    std::optional<std::string> get_clipboard_text() override {
        if (!s_->data_control) {
            return s_->portal ? s_->portal->clipboard_text() : std::nullopt;
        }
        return s_->run<std::optional<std::string>>([this] { return s_->clipboard->text(); }, std::nullopt);
    }

    bool set_clipboard_text(const std::string& text) override {
        if (!s_->data_control) {
            return s_->portal && s_->portal->set_clipboard_text(text);
        }
        return s_->run<bool>([this, text] { return s_->clipboard->set_text(text, false); }, false);
    }

    bool can_send_paste_keystroke() override {
        return s_->virtual_keyboard || s_->outside_route() != Session::Outside::none;
    }

    bool send_paste_keystroke(platform::PasteKeys keys) override {
        // This first step runs as one task: the primary selection must hold the text before the
        // key goes down. Without a virtual keyboard it gives true once that is done, and the chord
        // is sent below.
        const bool ready = s_->run<bool>(
            [this, keys] {
                // Shift+Insert pastes the primary selection: offer the text there too.
                if (keys == platform::PasteKeys::ShiftInsert && s_->clipboard->holds_own()) {
                    auto text = s_->clipboard->text();
                    if (!text || !s_->clipboard->set_text(*text, true)) {
                        return false;
                    }
                }
                return !s_->virtual_keyboard || s_->keyboard->press(keys);
            },
            false);
        if (!ready) {
            return false;
        }
        if (s_->virtual_keyboard) {
            return true;
        }
        switch (s_->outside_route()) {
            case Session::Outside::portal:
                return s_->portal->press(keys);
            case Session::Outside::uinput: {
                // By position, so the keys of the user's layout that give the chord.
                const auto codes = s_->run<std::vector<std::uint16_t>>(
                    [this, keys] { return chord_codes(keys, s_->keymap ? s_->keymap->keymap() : nullptr); },
                    chord_codes(keys));
                return s_->uinput->press(codes);
            }
            case Session::Outside::none:
                break;
        }
        return false;
    }

    bool wait_until_fetched(double timeout_s) override {
        if (!s_->data_control) {
            return s_->portal && s_->portal->wait_until_fetched(timeout_s);
        }
        // Only the address is fetched on the serving thread. The wait itself must stay on this
        // one, because on_send, which sets done, runs on the serving thread and could not run
        // while that thread slept here. The address stays good as s_ keeps the clipboard alive.
        WlClipboard::Fetched* fetched =
            s_->run<WlClipboard::Fetched*>([this] { return &s_->clipboard->fetched(); }, nullptr);
        if (fetched == nullptr) {
            return false;
        }
        std::unique_lock lock(fetched->mutex);
        // The predicate covers a read that finished before this call: done is then already true
        // and the wait returns at once. With no read, it gives false after timeout_s.
        return fetched->cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                    [fetched] { return fetched->done; });
    }

    bool holds_placed_text() override {
        if (!s_->data_control) {
            return s_->portal && s_->portal->holds_placed_text();
        }
        return s_->run<bool>([this] { return s_->clipboard->holds_own(); }, false);
    }

  private:
    std::shared_ptr<Session> s_;
};

class WaylandForegroundQuery : public platform::ForegroundQuery {
  public:
    explicit WaylandForegroundQuery(std::shared_ptr<Session> session) : s_(std::move(session)) {}

    std::optional<platform::ForegroundWindow> foreground() override {
        return s_->run<std::optional<platform::ForegroundWindow>>(
            [this]() -> std::optional<platform::ForegroundWindow> {
                auto window = s_->toplevels->activated();
                if (!window) {
                    return std::nullopt;
                }
                platform::ForegroundWindow out;
                out.app_id = window->app_id;
                out.title = window->title;
                return out;
            },
            std::nullopt);
    }

    // The activated toplevel has the keyboard focus; its application id names it.
    std::optional<platform::WindowClass> focused_class() override {
        return s_->run<std::optional<platform::WindowClass>>(
            [this]() -> std::optional<platform::WindowClass> {
                auto window = s_->toplevels->activated();
                if (!window) {
                    return std::nullopt;
                }
                return platform::WindowClass{window->app_id, ""};
            },
            std::nullopt);
    }

  private:
    std::shared_ptr<Session> s_;
};

}  // namespace

WaylandPasteServices make_wayland_paste_services() {
    auto connection = WlConnection::connect();
    if (!connection) {
        return {};
    }
    auto session = std::make_shared<Session>();
    session->connection = connection;
    // The objects are built by a task because the clipboard's constructor does a roundtrip, and
    // events are dispatched on the serving thread alone once that thread runs.
    const bool built = connection->run<bool>(
        [&session] {
            WlConnection& c = *session->connection;
            session->clipboard = std::make_unique<WlClipboard>(c);
            session->keyboard = std::make_unique<WlVirtualKeyboard>(c);
            session->toplevels = std::make_unique<WlToplevels>(c);
            return true;
        },
        false);
    if (!built) {
        return {};
    }
    const bool clipboard = session->run<bool>([&session] { return session->clipboard->available(); }, false);
    session->data_control = clipboard;
    session->virtual_keyboard = session->run<bool>([&session] { return session->keyboard->available(); }, false);
    const char* keys = "through a virtual keyboard";
    if (!session->virtual_keyboard || !clipboard) {
        // Either gap is enough to need the portal. With data control but no virtual keyboard it
        // serves keys only; in the reverse case the keys stay with the virtual keyboard and the
        // portal serves the clipboard.
        session->portal = std::make_unique<RemoteDesktopPortal>(paths::beside_config(PORTAL_TOKEN_FILE), !clipboard);
        if (!session->portal->offered()) {
            session->portal.reset();
        }
    }
    if (!session->virtual_keyboard) {
        // Built even when a portal is there, because the portal may turn out not to be ready when
        // a chord is sent.
        session->uinput = std::make_unique<UinputKeyboard>();
        // The keymap is only read for uinput chords, so it is loaded just where that device could
        // be made; where it stays null, chord_codes uses US positions.
        if (session->uinput->available()) {
            session->run<bool>(
                [&session] {
                    session->keymap = std::make_unique<WlKeymap>(*session->connection);
                    return true;
                },
                false);
        }
        keys = session->portal && session->uinput->available() ? "through the RemoteDesktop portal, else /dev/uinput"
               : session->portal                               ? "through the RemoteDesktop portal"
               : session->uinput->available()                  ? "through /dev/uinput"
                                                               : "unavailable";
    }
    const bool toplevels = session->run<bool>([&session] { return session->toplevels->available(); }, false);
    log::info("Wayland paste: clipboard {}, paste keys {}, focused application {}",
              clipboard         ? "through data control"
              : session->portal ? "through the RemoteDesktop portal"
                                : "unavailable (no data control)",
              keys, toplevels ? "known" : "unknown");
    WaylandPasteServices out;
    out.paster = std::make_shared<WaylandPaster>(session);
    // foreground stays null without toplevels, so callers can tell an unknown focus from a session
    // with no focused window, which gives nullopt.
    if (toplevels) {
        out.foreground = std::make_shared<WaylandForegroundQuery>(session);
    }
    return out;
}

}  // namespace ombrel::wayland_platform
