#!/usr/bin/env bash
# Paste into a Wayland-native window under sway: the text through data control and the
# virtual keyboard, the user's clipboard given back afterwards, the chord chosen by the
# focused window's application id, and the fallbacks of a compositor that lacks the virtual
# keyboard or data control.
. "$(dirname "$0")/../lib.sh"

PROBE="$OMBREL_BIN/wl_paste_probe"
[ -x "$PROBE" ] || fail "wl_paste_probe not built"
OUT="$OMBREL_SESSION/paste"
mkdir -p "$OUT"

# open_target NAME [APP_ID]: a Qt text window on the wayland platform, focused; its text is
# mirrored to $OUT/NAME.txt.
open_target() {
    local name="$1" args=()
    [ $# -ge 2 ] && args=(--app-id "$2")
    : >"$OUT/$name.txt"
    QT_QPA_PLATFORM=wayland spawn "$name" "$OMBREL_BIN/ombrel-test-textwin" "$OUT/$name.txt" "${args[@]}"
    TARGET=$SPAWNED_PID
    for _ in $(seq 1 100); do
        "$PROBE" focus 2>/dev/null | grep -q "^${2:-ombrel-test-textwin}|" && break
        sleep 0.1
    done
    "$PROBE" focus 2>/dev/null | grep -q "^${2:-ombrel-test-textwin}|Ombrel test target$" ||
        fail "the target window $name did not get the focus"
}

# The user's clipboard before a paste; wl-copy serves it from the background.
wl-copy "the user's clipboard"
[ "$(wl-paste --no-newline)" = "the user's clipboard" ] || fail "wl-copy did not take the clipboard"

# ---- a plain window: Ctrl+V, then the clipboard comes back -----------------------------------
open_target editor
text=$'Grüße aus Wayland — zweite Zeile\nand a second line '
spawn paste1 "$PROBE" paste "$text" --serve
paster=$SPAWNED_PID
wait_for_output paste1 PASTED 10
wait_for_text "$OUT/editor.txt" "and a second line" 10
assert_eq "$(cat "$OUT/editor.txt")" "$text" "pasted text"
assert_eq "$(wl-paste --no-newline)" "the user's clipboard" "clipboard after the paste"
kill "$paster"
kill "$TARGET"

# ---- a terminal known by its application id: Shift+Insert -------------------------------------
open_target xterm xterm
# (Served until the window has read it: Qt 6.4 crashes when the owner leaves during its read.)
spawn paste2 "$PROBE" paste "in the terminal " --keep --serve
paster=$SPAWNED_PID
wait_for_output paste2 PASTED 10
wait_for_text "$OUT/xterm.txt" "in the terminal" 10
kill "$paster"
kill "$TARGET"

# ---- no virtual keyboard: the text stays on the clipboard and the user is told ----------------
open_target plain
if [ -w /dev/uinput ]; then
    # The chord would go through /dev/uinput instead.
    note "skipped the no-virtual-keyboard case: the test user may write /dev/uinput"
else
    OMBREL_WAYLAND_IGNORE=zwp_virtual_keyboard_manager_v1 spawn paste3 "$PROBE" paste "paste me yourself " --serve
    paster=$SPAWNED_PID
    wait_for_output paste3 PASTED 10
    assert_contains "$(out_file paste3)" "NOTIFY Text copied|Press Ctrl+V to paste"
    assert_eq "$(wl-paste --no-newline)" "paste me yourself " "clipboard without a virtual keyboard"
    sleep 0.3
    assert_eq "$(cat "$OUT/plain.txt")" "" "text typed without a virtual keyboard"
    kill "$paster"
fi

# ---- no data control: nothing can be set, and the caller hears it -----------------------------
OMBREL_WAYLAND_IGNORE=zwlr_data_control_manager_v1,ext_data_control_manager_v1 spawn paste4 "$PROBE" paste "lost "
wait_exit "$SPAWNED_PID" 10
assert_eq "$EXIT_STATUS" 1 "exit status without data control"
assert_contains "$(out_file paste4)" "ERROR Could not put the text on the clipboard"
assert_eq "$(cat "$OUT/plain.txt")" "" "text typed without data control"
kill "$TARGET"
note "ok"
