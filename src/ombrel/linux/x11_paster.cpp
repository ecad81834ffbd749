/*
 * Puts text on the X11 CLIPBOARD, pastes it with synthetic keys, and can save and later restore
 * what the selections held. Public methods, apart from the wait for a fetch, queue a closure to
 * one serving thread that owns the X connection, then block for its result. That thread must keep
 * running its event loop after text is placed, because an X selection holds no data: each pasting
 * application asks the owner for it. A usual round is save, set text, send keystroke, wait for the
 * fetch, restore.
 */
#include "ombrel/linux/x11_paster.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrel/linux/x11_errors.h"

namespace ombrel::linux_platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Limit for one answer: a selection conversion, one INCR piece or one time stamp. A long transfer
// may take longer in all, as each piece gets a fresh second.
constexpr double READ_TIMEOUT_S = 1.0;
// A snapshot of the previous clipboard stops after this long or this much data: the paste waits.
constexpr double SNAPSHOT_TIMEOUT_S = 2.0;
constexpr std::size_t SNAPSHOT_MAX_BYTES = 64u << 20;

}  // namespace

// Everything that touches Xlib runs on `thread`, so the selection state needs no lock. Callers
// share just two things with it: the task queue under `task_mutex`, and the `fetched` flag under
// `mutex`.
struct X11Paster::Impl {
    // Owned by the serving thread.
    Display* display = nullptr;
    // Never mapped. It is the owner named for our selections, and the place where other owners
    // deliver data to us.
    Window window = None;
    Atom clipboard = None, targets = None, utf8 = None, text_atom = None, plain = None, plain_utf8 = None,
         timestamp_atom = None, incr = None, transfer = None, stamp = None;
    // Server time at which CLIPBOARD was taken; `serve` refuses requests dated before it.
    // CurrentTime means no stamp was obtained, and then the request's time is not checked.
    Time owned_since = CurrentTime;
    // What we last knew. A SelectionClear still in the queue can make it out of date, so code that
    // must be sure also asks the server.
    bool owning = false;
    std::string owned_text;
    // A restored snapshot, served instead of the text while it is not empty.
    struct Offer {
        Atom target = None;
        Atom type = None;
        // 8, 16 or 32, the X property format. It describes the wire, not the memory layout: see
        // `unit_bytes`.
        int unit_bits = 8;
        std::string data;  // as Xlib hands property data over: 32-bit units are longs
    };
    std::vector<Offer> clipboard_offers;
    std::vector<Offer> primary_offers;
    // PRIMARY, offered only for the terminals that paste it; independent of CLIPBOARD's restore.
    Atom primary = XA_PRIMARY;
    Time primary_since = CurrentTime;
    bool owning_primary = false;
    std::string primary_text;
    bool open_failed = false;

    // Shared with callers.
    std::mutex mutex;
    std::condition_variable fetched_cv;
    // Set when placed text has been handed to a requestor through either selection, and cleared by
    // `take_clipboard`. Serving a restored snapshot does not set it.
    bool fetched = false;

    // Guards `tasks` and `stopping`.
    std::mutex task_mutex;
    std::deque<std::function<void()>> tasks;
    // A pipe that lets callers interrupt the serving thread's poll: it reads end 0, `poke` writes
    // end 1.
    int wake[2] = {-1, -1};
    bool stopping = false;
    std::thread thread;
    std::once_flag started;

    // The order matters: the flag is set under the lock, the poll is interrupted, and the pipe is
    // closed only after the join, since the thread polls and reads it until it ends.
    ~Impl() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(task_mutex);
                stopping = true;
            }
            poke();
            thread.join();
        }
        for (int fd : wake) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    void poke() {
        char c = 1;
        // The pipe does not block. When it is full the write fails, which loses nothing, because
        // the unread bytes already wake the poll.
        if (wake[1] >= 0) {
            (void)!write(wake[1], &c, 1);
        }
    }

    // Runs `fn` on the serving thread and returns its result; the fallback when X is absent.
    template <typename T>
    T run(std::function<T()> fn, T fallback) {
        // The connection is tried once, at the first call. After a failure the thread is not
        // joinable, and every later call returns its fallback at once.
        std::call_once(started, [this] { start(); });
        if (!thread.joinable()) {
            return fallback;
        }
        // std::function needs a copyable callable and packaged_task can only be moved, hence the
        // shared pointer. An exception thrown by `fn` reaches the caller through the future.
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
        std::future<T> result = task->get_future();
        {
            std::lock_guard lock(task_mutex);
            tasks.emplace_back([task] { (*task)(); });
        }
        poke();
        // Blocks until the serving thread has run the task. Calling `run` from inside a task would
        // therefore wait for itself forever.
        return result.get();
    }

    // Returns only when the connection has been opened or has failed, so `run` can read the
    // outcome from `thread.joinable()`.
    void start() {
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        std::promise<bool> opened;
        auto ready = opened.get_future();
        thread = std::thread([this, &opened] {
            if (!open()) {
                opened.set_value(false);
                return;
            }
            opened.set_value(true);
            loop();
            // Destroying the window also ends our ownership of the selections. Errors stay trapped
            // until after that request, and the display is closed by the thread that used it.
            XDestroyWindow(display, window);
            untrap_errors_of(display);
            XCloseDisplay(display);
        });
        if (!ready.get()) {
            // Joining makes the thread non-joinable, which is how `run` recognises that there is
            // no X server.
            thread.join();
        }
    }

    bool open() {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            return false;
        }
        // Done before any other request: Xlib's default error handler ends the process, and a
        // requestor's window may disappear before `serve` writes to it.
        trap_errors_of(display);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
        // Without this mask no PropertyNotify arrives, and both `server_time` and INCR reading
        // would run into their timeouts.
        XSelectInput(display, window, PropertyChangeMask);
        clipboard = XInternAtom(display, "CLIPBOARD", False);
        targets = XInternAtom(display, "TARGETS", False);
        utf8 = XInternAtom(display, "UTF8_STRING", False);
        text_atom = XInternAtom(display, "TEXT", False);
        plain = XInternAtom(display, "text/plain", False);
        plain_utf8 = XInternAtom(display, "text/plain;charset=utf-8", False);
        timestamp_atom = XInternAtom(display, "TIMESTAMP", False);
        incr = XInternAtom(display, "INCR", False);
        transfer = XInternAtom(display, "OMBREL_TRANSFER", False);
        stamp = XInternAtom(display, "OMBREL_STAMP", False);
        XFlush(display);
        return true;
    }

    // Alternates between queued tasks and X events. Tasks may themselves handle events, through
    // `wait_event`.
    void loop() {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(task_mutex);
                if (stopping) {
                    return;
                }
                // Takes the whole queue so that tasks run without the lock, and callers can add
                // more meanwhile; those run in the next round.
                batch.swap(tasks);
            }
            for (auto& task : batch) {
                task();
            }
            // Must come before the poll: Xlib may already have moved events from the socket into
            // its own queue, where poll cannot see them. XPending also flushes requests not yet
            // sent.
            while (XPending(display) > 0) {
                XEvent ev;
                XNextEvent(display, &ev);
                handle(ev);
            }
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
            // The 200 ms limit makes the loop look at the queues again even if nothing woke it.
            if (poll(fds, 2, 200) > 0 && (fds[1].revents & POLLIN) != 0) {
                char buf[64];
                // Empties the pipe, so that many pokes cost one wake-up. The read fails once
                // nothing is left, which ends the loop.
                while (read(wake[0], buf, sizeof buf) > 0) {
                }
            }
        }
    }

    // Waits (serving other requests meanwhile) for an event that `match` accepts.
    bool wait_event(const std::function<bool(const XEvent&)>& match, double timeout_s, XEvent* out) {
        auto deadline = SteadyClock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            while (XPending(display) > 0) {
                XEvent ev;
                XNextEvent(display, &ev);
                if (match(ev)) {
                    *out = ev;
                    return true;
                }
                handle(ev);
            }
            // The deadline is checked after the queue is emptied, so an event that has already
            // arrived is accepted even when time is up.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            // Sleeps in slices of at most 100 ms: with 1000 ms left it polls for 100, with 30 left
            // for 30.
            poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
        }
    }

    // A server time stamp: the time of a property change on our window.
    Time server_time() {
        // Appending zero bytes leaves the property's content alone but still raises a
        // PropertyNotify, which carries the server's clock.
        XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent ev;
        if (wait_event(
                [this](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == stamp;
                },
                READ_TIMEOUT_S, &ev)) {
            return ev.xproperty.time;
        }
        // The callers go on with CurrentTime: ownership is still requested, and `serve` then skips
        // its time comparison.
        return CurrentTime;
    }

    bool is_text_target(Atom target) const {
        return target == utf8 || target == XA_STRING || target == text_atom || target == plain || target == plain_utf8;
    }

    // Losing a selection only clears its flag. The stored text or offers remain, but `serve` no
    // longer gives them out.
    void handle(const XEvent& ev) {
        if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
            owning = false;
        } else if (ev.type == SelectionClear && ev.xselectionclear.selection == primary) {
            owning_primary = false;
        } else if (ev.type == SelectionRequest) {
            serve(ev.xselectionrequest);
        }
    }

    // Answers one request: writes the data into the requestor's property, then sends
    // SelectionNotify. Each request gets a reply, refusals included, since the requestor would
    // otherwise wait for its own timeout.
    void serve(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        // None in the reply means refused; it is replaced only once data has been written.
        reply.property = None;
        // Older clients send no property; the convention is then to use the target atom as the
        // property name.
        Atom property = req.property == None ? req.target : req.property;
        const bool is_primary = req.selection == primary;
        const Time since = is_primary ? primary_since : owned_since;
        // Refuses requests older than our ownership. With `since` at 5000, a request stamped 4990
        // is refused and one stamped 5000 is served.
        const bool ours = (is_primary ? owning_primary : owning && req.selection == clipboard) &&
                          (req.time == CurrentTime || since == CurrentTime || req.time >= since);
        const std::string& text = is_primary ? primary_text : owned_text;
        const std::vector<Offer>& offers = is_primary ? primary_offers : clipboard_offers;
        // A restored snapshot takes precedence over text. `take_clipboard` and `take_primary` must
        // therefore empty the offers, or the old formats would be served in place of the new text.
        if (ours && !offers.empty()) {
            reply.property = serve_offer(req, property, offers, since) ? property : None;
        } else if (ours) {
            if (req.target == targets) {
                Atom list[] = {targets, timestamp_atom, utf8, XA_STRING, text_atom, plain, plain_utf8};
                XChangeProperty(display, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), sizeof list / sizeof list[0]);
                reply.property = property;
            } else if (req.target == timestamp_atom) {
                // Xlib takes format 32 data as an array of longs, whatever the size of a long.
                long t = static_cast<long>(since);
                XChangeProperty(display, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&t), 1);
                reply.property = property;
            } else if (is_text_target(req.target)) {
                const long limit =
                    XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
                // Request sizes count 4-byte units, and 1024 bytes are kept back for the request
                // itself. With a limit of 65535 units, text must be shorter than 65535 * 4 - 1024
                // = 261116 bytes; longer text is refused and does not count as fetched.
                if (static_cast<long>(text.size()) < limit * 4 - 1024) {
                    // STRING is answered as STRING; all other text targets, TEXT and the
                    // text/plain ones included, are answered with type UTF8_STRING.
                    Atom type = req.target == XA_STRING ? XA_STRING : utf8;
                    XChangeProperty(display, req.requestor, property, type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
                    reply.property = property;
                    // Wakes `wait_until_fetched`, which sleeps on another thread.
                    std::lock_guard lock(mutex);
                    fetched = true;
                    fetched_cv.notify_all();
                }
            }
        }
        XSendEvent(display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display);
    }

    long max_property_bytes() const {
        const long units =
            XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
        return units * 4 - 1024;
    }

    // Bytes one unit takes in memory as Xlib stores it. A 32-bit unit is a long, thus 8 bytes on
    // 64-bit Linux, though 4 on the wire.
    static std::size_t unit_bytes(int unit_bits) {
        return unit_bits == 32 ? sizeof(long) : unit_bits == 16 ? sizeof(short) : 1;
    }

    // Serves one format of a restored snapshot; false for a format it does not have, or one too
    // large for a single property (such transfers would need INCR).
    bool serve_offer(const XSelectionRequestEvent& req, Atom property, const std::vector<Offer>& offers, Time since) {
        if (req.target == targets) {
            // TARGETS and TIMESTAMP are answered here and were left out of the snapshot, so they
            // are added to the list by hand.
            std::vector<Atom> list = {targets, timestamp_atom};
            for (const Offer& o : offers) {
                list.push_back(o.target);
            }
            XChangeProperty(display, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            return true;
        }
        if (req.target == timestamp_atom) {
            long t = static_cast<long>(since);
            XChangeProperty(display, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&t), 1);
            return true;
        }
        for (const Offer& o : offers) {
            if (o.target != req.target) {
                continue;
            }
            const std::size_t unit = unit_bytes(o.unit_bits);
            // The limit applies to wire size, not memory size. Three atoms held as 24 bytes of
            // 8-byte longs are 24 / 8 = 3 units, or 3 * 4 = 12 bytes on the wire.
            const std::size_t bytes_on_wire = o.data.size() / unit * static_cast<std::size_t>(o.unit_bits / 8);
            if (static_cast<long>(bytes_on_wire) >= max_property_bytes()) {
                return false;
            }
            XChangeProperty(display, req.requestor, property, o.type, o.unit_bits, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(o.data.data()),
                            static_cast<int>(o.data.size() / unit));
            // XChangeProperty above is given the number of units, not bytes.
            return true;
        }
        return false;
    }

    // Asks the owner of `selection` for `target` into our transfer property and reads it.
    std::optional<Offer> convert(Atom selection, Atom target) {
        // Removes leftovers of an earlier transfer, so that what is read afterwards comes from
        // this conversion.
        XDeleteProperty(display, window, transfer);
        XConvertSelection(display, selection, target, transfer, window, CurrentTime);
        XEvent ev;
        if (!wait_event(
                [this, selection](const XEvent& e) {
                    return e.type == SelectionNotify && e.xselection.requestor == window &&
                           e.xselection.selection == selection;
                },
                READ_TIMEOUT_S, &ev) ||
            ev.xselection.property == None) {
            return std::nullopt;
        }
        std::optional<Offer> got = read_property();
        if (got) {
            // The property tells the type of the data but not which target was asked for, and a
            // later restore needs both.
            got->target = target;
        }
        return got;
    }

    // Every format the owner of `selection` offers, each as it gave it; what we own ourselves is
    // copied. Formats that are requests rather than data (MULTIPLE, DELETE, ...) are left out.
    std::vector<Offer> snapshot(Atom selection) {
        const bool is_primary = selection == primary;
        // Our own data is at hand, so no conversion is needed. Placed text is saved as a single
        // UTF8_STRING offer.
        if (is_primary ? owning_primary : owning) {
            const std::vector<Offer>& offers = is_primary ? primary_offers : clipboard_offers;
            if (!offers.empty()) {
                return offers;
            }
            return {Offer{utf8, utf8, 8, is_primary ? primary_text : owned_text}};
        }
        if (XGetSelectionOwner(display, selection) == None) {
            return {};
        }
        std::vector<Offer> out;
        std::optional<Offer> list = convert(selection, targets);
        // Also guards the cast below, which reads the list as longs and holds only for 32-bit
        // units.
        if (!list || list->type != XA_ATOM || list->unit_bits != 32) {
            // An owner that cannot list its formats: its text, if it gives one.
            for (Atom target : {utf8, XA_STRING}) {
                if (auto text = convert(selection, target)) {
                    out.push_back(std::move(*text));
                    break;
                }
            }
            return out;
        }
        static const char* const NOT_DATA[] = {"TARGETS",      "TIMESTAMP",        "MULTIPLE",        "DELETE",
                                               "SAVE_TARGETS", "INSERT_SELECTION", "INSERT_PROPERTY", "_GTK_DELETE"};
        // Requesting some of these would have effects: DELETE, for one, asks the owner to remove
        // the selected content.
        std::vector<Atom> skip;
        for (const char* name : NOT_DATA) {
            skip.push_back(XInternAtom(display, name, False));
        }
        std::vector<Atom> wanted;
        const auto* atoms = reinterpret_cast<const long*>(list->data.data());
        for (std::size_t i = 0; i < list->data.size() / sizeof(long); ++i) {
            const auto atom = static_cast<Atom>(atoms[i]);
            // Keeps the owner's order and drops duplicates, so no format is transferred twice.
            if (atom != None && std::find(skip.begin(), skip.end(), atom) == skip.end() &&
                std::find(wanted.begin(), wanted.end(), atom) == wanted.end()) {
                wanted.push_back(atom);
            }
        }
        const auto deadline = SteadyClock::now() + std::chrono::duration<double>(SNAPSHOT_TIMEOUT_S);
        std::size_t total = 0;
        for (Atom target : wanted) {
            // Checked between formats, not during one: a conversion begun at 1.9 s may end after
            // the 2 s limit, and its data is kept. What was collected so far is returned, not
            // discarded.
            if (SteadyClock::now() >= deadline || total >= SNAPSHOT_MAX_BYTES) {
                break;
            }
            if (auto got = convert(selection, target)) {
                total += got->data.size();
                out.push_back(std::move(*got));
            }
        }
        return out;
    }

    // Turns atoms into names, so the snapshot handed to callers holds no X types.
    std::vector<platform::SelectionFormat> to_formats(const std::vector<Offer>& offers) {
        std::vector<platform::SelectionFormat> out;
        for (const Offer& o : offers) {
            out.push_back({atom_name(o.target), atom_name(o.type), o.unit_bits, o.data});
        }
        return out;
    }

    std::vector<Offer> to_offers(const std::vector<platform::SelectionFormat>& formats) {
        std::vector<Offer> out;
        for (const auto& f : formats) {
            // `atom_name` gives an empty string when an atom has no name; such a format cannot be
            // offered again.
            if (f.target.empty() || f.type.empty()) {
                continue;
            }
            // Any unit other than 16 or 32 is treated as bytes, which keeps `unit_bytes` and the
            // property format in agreement.
            const int bits = f.unit_bits == 32 || f.unit_bits == 16 ? f.unit_bits : 8;
            out.push_back({XInternAtom(display, f.target.c_str(), False), XInternAtom(display, f.type.c_str(), False),
                           bits, f.data});
        }
        return out;
    }

    std::string atom_name(Atom atom) {
        char* name = atom != None ? XGetAtomName(display, atom) : nullptr;
        std::string out = name != nullptr ? name : "";
        if (name != nullptr) {
            // The name belongs to Xlib's allocator and must be released with XFree after copying.
            XFree(name);
        }
        return out;
    }

    // Snapshots are taken one after the other, so with PRIMARY included the time limit applies to
    // each separately.
    platform::ClipboardSnapshot save(bool with_primary) {
        platform::ClipboardSnapshot saved;
        saved.clipboard = to_formats(snapshot(clipboard));
        saved.with_primary = with_primary;
        if (with_primary) {
            saved.primary = to_formats(snapshot(primary));
        }
        return saved;
    }

    // Owns `selection` with `offers`, or gives it up when there are none (nobody owned it).
    bool offer(Atom selection, std::vector<Offer> offers) {
        const bool is_primary = selection == primary;
        if (offers.empty()) {
            XSetSelectionOwner(display, selection, None, CurrentTime);
            (is_primary ? owning_primary : owning) = false;
            (is_primary ? primary_offers : clipboard_offers).clear();
            XFlush(display);
            return true;
        }
        // Fetched before the stored state changes: waiting for the stamp may serve requests, and
        // those must still see the old content with its old time.
        Time now = server_time();
        (is_primary ? primary_offers : clipboard_offers) = std::move(offers);
        (is_primary ? primary_text : owned_text).clear();
        XSetSelectionOwner(display, selection, window, now);
        // XSetSelectionOwner reports no result, and the server ignores it if the time is older
        // than the current ownership, so success is learned by asking.
        const bool got = XGetSelectionOwner(display, selection) == window;
        (is_primary ? owning_primary : owning) = got;
        (is_primary ? primary_since : owned_since) = now;
        return got;
    }

    bool restore(const platform::ClipboardSnapshot& saved) {
        const bool ok = offer(clipboard, to_offers(saved.clipboard));
        // PRIMARY goes back only while it still holds our text: a selection made since is the user's.
        if (saved.with_primary && owning_primary && XGetSelectionOwner(display, primary) == window) {
            offer(primary, to_offers(saved.primary));
        }
        // Reports CLIPBOARD only; the outcome for PRIMARY is not passed on.
        return ok;
    }

    std::optional<std::string> read_clipboard() {
        if (owning && !clipboard_offers.empty()) {
            // With a restored snapshot, the first plain text format in its order is returned; one
            // without such a format reads as no text.
            for (const Offer& o : clipboard_offers) {
                if ((o.target == utf8 || o.target == XA_STRING) && o.unit_bits == 8) {
                    return o.data;
                }
            }
            return std::nullopt;
        }
        if (owning) {
            return owned_text;
        }
        if (XGetSelectionOwner(display, clipboard) == None) {
            return std::nullopt;
        }
        // UTF8_STRING first, STRING only if that is refused. A silent owner ends the attempt, so
        // the caller does not wait out a second timeout.
        for (Atom target : {utf8, XA_STRING}) {
            XDeleteProperty(display, window, transfer);
            XConvertSelection(display, clipboard, target, transfer, window, CurrentTime);
            XEvent ev;
            if (!wait_event(
                    [this](const XEvent& e) {
                        return e.type == SelectionNotify && e.xselection.requestor == window &&
                               e.xselection.selection == clipboard;
                    },
                    READ_TIMEOUT_S, &ev)) {
                return std::nullopt;  // the owner does not answer
            }
            if (ev.xselection.property == None) {
                continue;  // this target is refused; try the next
            }
            return read_transfer();
        }
        return std::nullopt;
    }

    // Reads (and deletes) the transfer property as text, following INCR when it says so.
    std::optional<std::string> read_transfer() {
        std::optional<Offer> got = read_property();
        // Rejects replies whose type is not text, even if a text target was requested.
        if (!got || got->unit_bits != 8 || !(got->type == utf8 || got->type == XA_STRING || got->type == text_atom)) {
            return std::nullopt;
        }
        return std::move(got->data);
    }

    // Reads (and deletes) the transfer property, following the INCR protocol when it says so: its
    // type, unit and data (32-bit units as Xlib's longs).
    std::optional<Offer> read_property() {
        Offer out;
        bool incremental = false;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            // The True argument deletes the property as it is read. In an INCR transfer that
            // deletion is the signal for the owner to write the next piece.
            if (XGetWindowProperty(display, window, transfer, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                                   &items, &after, &data) != Success) {
                return std::nullopt;
            }
            // `items` counts units, so it is multiplied by their size in memory: 3 items of format
            // 32 are 24 bytes where a long has 8.
            const std::size_t n = data != nullptr ? items * unit_bytes(format) : 0;
            std::string chunk = n > 0 ? std::string(reinterpret_cast<char*>(data), n) : std::string();
            if (data != nullptr) {
                XFree(data);
            }
            if (!incremental && type == incr) {
                incremental = true;  // the data follows in pieces, each announced by a new value
            } else if (!incremental) {
                out.type = type;
                out.unit_bits = format;
                out.data = std::move(chunk);
                // Type None means the property does not exist, which is different from an empty
                // value.
                return type != None ? std::optional(std::move(out)) : std::nullopt;
            } else if (chunk.empty()) {
                return out;  // the empty piece ends the transfer
            } else {
                out.type = type;
                out.unit_bits = format;
                // Pieces are joined in order: 4000 bytes, then 1000, then an empty one give 5000
                // bytes.
                out.data += chunk;
            }
            XEvent ev;
            if (!wait_event(
                    [this](const XEvent& e) {
                        // Our own deletions raise PropertyNotify too, with state PropertyDelete;
                        // without the state test they would be taken for new pieces.
                        return e.type == PropertyNotify && e.xproperty.window == window &&
                               e.xproperty.atom == transfer && e.xproperty.state == PropertyNewValue;
                    },
                    READ_TIMEOUT_S, &ev)) {
                // The owner stopped midway. The part already received is dropped, so callers never
                // get truncated data.
                return std::nullopt;
            }
        }
    }

    bool take_clipboard(const std::string& text) {
        // First, because waiting for the stamp may serve the previous text. Clearing `fetched`
        // only afterwards keeps such a late fetch from counting for the new text.
        Time now = server_time();
        {
            std::lock_guard lock(mutex);
            fetched = false;
        }
        owned_text = text;
        clipboard_offers.clear();
        XSetSelectionOwner(display, clipboard, window, now);
        owning = XGetSelectionOwner(display, clipboard) == window;
        owned_since = now;
        return owning;
    }

    bool take_primary() {
        Time now = server_time();
        // PRIMARY gets a copy of the text last placed on CLIPBOARD, so `take_clipboard` has to run
        // before a Shift+Insert paste.
        primary_text = owned_text;
        primary_offers.clear();
        XSetSelectionOwner(display, primary, window, now);
        owning_primary = XGetSelectionOwner(display, primary) == window;
        primary_since = now;
        return owning_primary;
    }

    // Sends the chord through XTest as if typed; the window with the keyboard focus receives it.
    // False when XTest or a needed key is not available, or the server reported an error.
    bool press_chord(platform::PasteKeys keys) {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
            return false;
        }
        std::vector<KeySym> chord;
        switch (keys) {
            case platform::PasteKeys::CtrlV:
                chord = {XK_Control_L, XK_v};
                break;
            case platform::PasteKeys::CtrlShiftV:
                chord = {XK_Control_L, XK_Shift_L, XK_v};
                break;
            case platform::PasteKeys::ShiftInsert:
                if (!take_primary()) {
                    return false;
                }
                chord = {XK_Shift_L, XK_Insert};
                break;
        }
        std::vector<KeyCode> codes;
        for (KeySym sym : chord) {
            // All keycodes are looked up before the first event is sent, so a missing key cannot
            // leave a modifier pressed.
            const KeyCode code = XKeysymToKeycode(display, sym);
            if (code == 0) {
                return false;
            }
            codes.push_back(code);
        }
        unsigned long errors = error_count(display);
        for (KeyCode code : codes) {
            XTestFakeKeyEvent(display, code, True, CurrentTime);
        }
        // Releases in reverse order: for Ctrl+Shift+V, V goes up first, then Shift, then Ctrl, so
        // both modifiers are held for the whole V press.
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
            XTestFakeKeyEvent(display, *it, False, CurrentTime);
        }
        // X errors arrive asynchronously. The sync waits until the server has processed the
        // events, so the error count compared next includes theirs.
        XSync(display, False);
        return error_count(display) == errors;
    }
};

X11Paster::X11Paster() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
X11Paster::~X11Paster() = default;

std::optional<std::string> X11Paster::get_clipboard_text() {
    return impl_->run<std::optional<std::string>>([this] { return impl_->read_clipboard(); }, std::nullopt);
}

platform::ClipboardSnapshot X11Paster::save_clipboard(bool with_primary) {
    return impl_->run<platform::ClipboardSnapshot>([this, with_primary] { return impl_->save(with_primary); },
                                                   platform::ClipboardSnapshot{});
}

// An empty CLIPBOARD list in `saved` makes `offer` give the selection up, so a clipboard nobody
// owned ends up without an owner again.
bool X11Paster::restore_clipboard(const platform::ClipboardSnapshot& saved) {
    return impl_->run<bool>([this, saved] { return impl_->restore(saved); }, false);
}

bool X11Paster::set_clipboard_text(const std::string& text) {
    return impl_->run<bool>([this, text] { return impl_->take_clipboard(text); }, false);
}

bool X11Paster::send_paste_keystroke(platform::PasteKeys keys) {
    return impl_->run<bool>([this, keys] { return impl_->press_chord(keys); }, false);
}

// Waits on the calling thread rather than through `run`, since the serving thread has to stay free
// to answer the very request awaited. Returns at once if the text was already fetched, and false
// on timeout.
bool X11Paster::wait_until_fetched(double timeout_s) {
    std::unique_lock lock(impl_->mutex);
    return impl_->fetched_cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                                      [this] { return impl_->fetched; });
}

bool X11Paster::holds_placed_text() {
    return impl_->run<bool>(
        [this] {
            // Also asks the server, because another application may have taken the clipboard while
            // its SelectionClear is still queued. The answer is stored, so a loss seen here holds
            // for later calls.
            impl_->owning = impl_->owning && XGetSelectionOwner(impl_->display, impl_->clipboard) == impl_->window;
            return impl_->owning;
        },
        false);
}

}  // namespace ombrel::linux_platform
