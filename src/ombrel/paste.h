#pragma once
// Delivery of finished text into the focused window through the clipboard: the text goes on
// the clipboard, Ctrl+V is injected, and (by default) the clipboard's previous text comes back.
//
// Two faults of naive clipboard pasting are avoided: Ctrl+V sent while the user still holds a
// modifier (the push-to-talk key, Right Alt) pastes nothing or something else, so the paste
// waits until no modifier is down (at most MODIFIER_WAIT_S); and a restore that comes before
// the target has fetched the text pastes the old clipboard, so the restore waits for the fetch
// (at most FETCH_WAIT_S) and is skipped when the user copied something else meanwhile.
//
// Thread-safety: pastes are serialised (a dictation and a replay never interleave their
// clipboard changes). Runs on the caller's thread; uses platform::current().paster and
// key_state.
#include <string>

namespace ombrel::paste {

inline constexpr double PASTE_DELAY_S = 0.05;    // after the clipboard is set
inline constexpr double RESTORE_DELAY_S = 0.15;  // after the paste, before the restore
inline constexpr double MODIFIER_WAIT_S = 1.0;
inline constexpr double FETCH_WAIT_S = 1.5;

// Pastes exactly `text`. Throws std::runtime_error "Could not put the text on the clipboard"
// (no keys sent, nothing restored) or "Could not send the paste keystroke" (the clipboard keeps
// the text). A failed restore is ignored. A clipboard that held no readable text before is
// restored as the empty text.
void paste(const std::string& text, bool restore_clipboard = true);

}  // namespace ombrel::paste
