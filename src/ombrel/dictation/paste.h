#pragma once
// Delivery of finished text into the focused window through the clipboard: the text goes on
// the clipboard, the paste chord of the focused window (Ctrl+V, or a terminal's) is injected, and (by default) the
// clipboard's previous content comes back in every format it had (PRIMARY too when the chord
// pasted from it).
//
// Two faults of naive clipboard pasting are avoided: Ctrl+V sent while the user still holds a
// modifier (the push-to-talk key, Right Alt) pastes nothing or something else, so the paste
// waits until no modifier is down (at most MODIFIER_WAIT_S); and a restore that comes before
// the target has fetched the text pastes the old clipboard, so the restore waits for the fetch
// (at most FETCH_WAIT_S) and is skipped when the user copied something else meanwhile. That
// wait runs on a thread of its own after paste() has returned: a target that never fetches
// holds nothing up, and a paste that comes meanwhile takes the pending restore over (the
// clipboard of before the first paste comes back after the last).
//
// Thread-safety: pastes and restores are serialised (a dictation and a replay never interleave
// their clipboard changes). Runs on the caller's thread; uses the platform's paster, key_state
// and foreground.
#include <string>
#include <string_view>

#include "ombrel/platform/platform.h"

namespace ombrel::paste {

inline constexpr double PASTE_DELAY_S = 0.05;    // after the clipboard is set
inline constexpr double RESTORE_DELAY_S = 0.15;  // after the paste, before the restore
inline constexpr double MODIFIER_WAIT_S = 1.0;
inline constexpr double FETCH_WAIT_S = 3.0;

// Pastes exactly `text`. Throws std::runtime_error "Could not put the text on the clipboard"
// (no keys sent, nothing restored) or "Could not send the paste keystroke" (the clipboard keeps
// the text). A failed restore is ignored. A clipboard that nobody owned before is left without an
// owner again where the platform can do so (the empty text otherwise). Where the platform cannot
// send the chord at all, the text is left on the clipboard (LeftOnClipboard): the caller then
// shows LEFT_ON_CLIPBOARD_MESSAGE. No paster in `desktop` is a clipboard that cannot be set.
enum class Delivery { Pasted, LeftOnClipboard };
inline constexpr const char* LEFT_ON_CLIPBOARD_TITLE = "Text copied";
inline constexpr const char* LEFT_ON_CLIPBOARD_MESSAGE = "Press Ctrl+V to paste";
Delivery paste(const platform::Platform& desktop, const std::string& text, bool restore_clipboard = true);

// Waits until no restore is pending (at most `timeout_s`); false when one still is.
bool wait_for_restore(double timeout_s);

// The paste chord of an application known by its identifiers (on X11 the instance and class of
// WM_CLASS; either may be empty; case is ignored): terminals, where Ctrl+V is a control
// character, get the chord that pastes in them; every other application gets Ctrl+V.
platform::PasteKeys keys_for_application(std::string_view instance, std::string_view class_name);
// The chord for the window with the keyboard focus as `query` tells it; Ctrl+V when it is
// unknown or `query` is null.
platform::PasteKeys keys_for_focus(platform::ForegroundQuery* query);

}  // namespace ombrel::paste
