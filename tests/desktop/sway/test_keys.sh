#!/usr/bin/env bash
# Push-to-talk on Wayland end to end under sway: with neither a shortcut portal nor readable
# keyboards, start-up says what to set up instead of "Listening...", and `ombrel --press` /
# `--release` around speech put the text into a Wayland-native window, the user's clipboard
# given back. Then a stand-in GlobalShortcuts portal on the session bus: its Activated and
# Deactivated drive the same dictation, and a refused shortcut gives the notification. Last, a
# compositor without the virtual keyboard: the chord goes through a stand-in RemoteDesktop
# portal, whose restore token the next run offers, and its refusal leaves the text on the
# clipboard with "Press Ctrl+V to paste"; and as on GNOME, without data control too, the
# clipboard through the same portal session.
. "$(dirname "$0")/../lib.sh"

here="$(cd "$(dirname "$0")/.." && pwd)"
standin="$here/../wayland/portal_standin.py"
PROBE="$OMBREL_BIN/wl_paste_probe"
typed="$OMBREL_SESSION/typed.txt"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A microphone of this session: PulseAudio with a null sink whose monitor is the default source.
mkdir -p "$XDG_RUNTIME_DIR/pulse" "$OMBREL_SESSION/pulse"
cat >"$OMBREL_SESSION/pulse/session.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
load-module module-null-sink sink_name=virtmic
load-module module-remap-source master=virtmic.monitor source_name=vmic
load-module module-null-sink sink_name=speaker
set-default-source vmic
set-default-sink speaker
PA
printf 'autospawn = no\ndefault-server = unix:%s/pulse/native\n' "$XDG_RUNTIME_DIR" >"$OMBREL_SESSION/pulse/client.conf"
export PULSE_CLIENTCONFIG="$OMBREL_SESSION/pulse/client.conf" PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
spawn pulse pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes -n \
    -F "$OMBREL_SESSION/pulse/session.pa"
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || fail "PulseAudio did not start"

upstream_port="$(free_port)"
proxy_port="$(free_port)"
spawn upstream python3 "$here/tools/fake_upstream.py" "$upstream_port" "$OMBREL_SESSION/upstream.jsonl" \
    "hello from wayland" "Hello from Wayland."
wait_for_output upstream "fake upstream on $upstream_port" 10
spawn proxy "$OMBREL_BIN/ombrel-proxy" --port "$proxy_port" \
    --stt-url "http://127.0.0.1:$upstream_port" --llm-url "http://127.0.0.1:$upstream_port/"
wait_for_output proxy "listening on http://127.0.0.1:$proxy_port" 10
write_config "{\"onboarding_completed\": true, \"proxy_url\": \"http://127.0.0.1:$proxy_port/\",
  \"groq_api_key\": \"gsk_e2e_client_key_0123456789\", \"hotkey_secondary\": \"\"}"

: >"$typed"
QT_QPA_PLATFORM=wayland spawn textwin "$OMBREL_BIN/ombrel-test-textwin" "$typed"
for _ in $(seq 1 100); do
    "$PROBE" focus 2>/dev/null | grep -q "^ombrel-test-textwin|" && break
    sleep 0.1
done
"$PROBE" focus | grep -q "^ombrel-test-textwin|" || fail "the text window did not get the focus"
wl-copy "the user's clipboard"

# dictate START STOP WINDOW_TEXT: one dictation, the key held by START and let go by STOP; the
# window then holds WINDOW_TEXT (what earlier dictations typed, and this one's).
dictate() {
    $1
    wait_for_output ombrel "Recording..." 5
    speak_into_mic "hello from wayland"
    $2
    wait_for_text "$typed" "$3" 30
    assert_eq "$(cat "$typed")" "$3" "pasted text"
    for _ in $(seq 1 50); do [ "$(wl-paste --no-newline)" = "the user's clipboard" ] && break; sleep 0.1; done
    assert_eq "$(wl-paste --no-newline)" "the user's clipboard" "clipboard after the paste"
}

# ---- no route hears the key: the commands drive it ------------------------------------------
assert_eq "$("$OMBREL" --press 2>&1; echo "status $?")" \
    "Ombrel is not running: start it first, then run this command again."$'\n'"status 1" "press without an instance"
spawn ombrel "$OMBREL"
ombrel_pid=$SPAWNED_PID
wait_for_output ombrel "  No hotkey can be heard on this desktop: ombrel --press and ombrel --release still work." 30
assert_contains "$(out_file ombrel)" "bindsym --release Alt_R exec ombrel --release"
assert_not_contains "$(out_file ombrel)" "Listening..."
dictate "$OMBREL --press" "$OMBREL --release" "Hello from Wayland. "
# Killed outright, it leaves its socket file behind.
kill -KILL "$ombrel_pid"
wait_exit "$ombrel_pid" 5
# The restored clipboard was served by that instance: the user copies again.
wl-copy "the user's clipboard"

# ---- the portal's shortcut (the stale socket of the killed instance is replaced) ------------
portal() { dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/ombrel/test "org.ombrel.Test.$1" ${2:+string:$2}; }
spawn portal /usr/bin/python3 "$standin" "$OMBREL_SESSION/portal.ready" --notifications
portal_pid=$SPAWNED_PID
wait_for_text "$OMBREL_SESSION/portal.ready" ready 10
spawn ombrel "$OMBREL"
ombrel_pid=$SPAWNED_PID
wait_for_output ombrel "  Listening... hold your hotkey and speak." 30
portal Calls >"$OMBREL_SESSION/calls.txt"
assert_contains "$OMBREL_SESSION/calls.txt" "BindShortcuts push-to-talk Alt_R"
dictate "portal Press push-to-talk" "portal Release push-to-talk" "Hello from Wayland. Hello from Wayland. "
# The desktop takes the shortcut back while running. No keyboard can be read here, so the user is
# told once what to set up, and the program goes on.
portal CloseSessions >/dev/null
for _ in $(seq 1 50); do portal Calls | grep -q "Notify Ombrel cannot hear your hotkey" && break; sleep 0.2; done
sleep 0.5
assert_eq "$(portal Calls | grep -c "Notify Ombrel cannot hear your hotkey")" 1 "notifications of the revoked shortcut"
alive "$ombrel_pid" || fail "ombrel ended when the shortcut was revoked"
kill -TERM "$ombrel_pid"
wait_exit "$ombrel_pid" 5
portal Quit >/dev/null
wait_exit "$portal_pid" 5

# ---- a refused shortcut: the notification names the routes ----------------------------------
spawn portal2 /usr/bin/python3 "$standin" "$OMBREL_SESSION/portal2.ready" --refuse --notifications
wait_for_text "$OMBREL_SESSION/portal2.ready" ready 10
rm -f "$OMBREL_HOME/logs/ombrel.log"
spawn ombrel "$OMBREL"
ombrel_pid=$SPAWNED_PID
wait_for_output ombrel "  No hotkey can be heard on this desktop" 30
for _ in $(seq 1 50); do portal Calls | grep -q "Notify Ombrel cannot hear your hotkey" && break; sleep 0.2; done
portal Calls >"$OMBREL_SESSION/calls.txt"
assert_contains "$OMBREL_SESSION/calls.txt" "Notify Ombrel cannot hear your hotkey|Ombrel cannot hear your hotkey on this desktop."
assert_contains "$OMBREL_SESSION/calls.txt" "bindsym --no-repeat Alt_R exec ombrel --press"
kill -TERM "$ombrel_pid"
wait_exit "$ombrel_pid" 5
portal Quit >/dev/null

# ---- no virtual keyboard (as on GNOME and KDE): the chord through the RemoteDesktop portal ----
# The stand-in records the keys and, at the chord, reads the clipboard as the window would.
spawn portal3 /usr/bin/python3 "$standin" "$OMBREL_SESSION/portal3.ready" --remote-desktop --no-shortcuts \
    --notifications
wait_for_text "$OMBREL_SESSION/portal3.ready" ready 10
token_file="$OMBREL_HOME/remote_desktop.json"
# A new instance on a compositor without the virtual keyboard (and without the globals named in
# $1 besides), and one dictation by the commands.
dictate_without_virtual_keyboard() {
    OMBREL_WAYLAND_IGNORE=zwp_virtual_keyboard_manager_v1${1:+,$1} spawn ombrel "$OMBREL"
    ombrel_pid=$SPAWNED_PID
    wait_for_output ombrel "  No hotkey can be heard on this desktop" 30
    "$OMBREL" --press
    wait_for_output ombrel "Recording..." 5
    speak_into_mic "hello from wayland"
    "$OMBREL" --release
}
# dictate_through_portal N: one dictation by the commands; N is its number in this portal's run.
dictate_through_portal() {
    wl-copy "the user's clipboard"
    dictate_without_virtual_keyboard
    for _ in $(seq 1 300); do
        [ "$(portal Calls | grep -cF "RD Pasted Hello from Wayland. ")" -ge "$1" ] && break
        sleep 0.1
    done
    portal Calls | sed -n 's/^ *string "\(RD .*\)"$/\1/p' | grep -v "^RD Pasted" >"$OMBREL_SESSION/rd$1.txt"
    assert_eq "$(portal Calls | grep -cF "RD Pasted Hello from Wayland. ")" "$1" "texts the portal's chords pasted"
    for _ in $(seq 1 50); do [ "$(wl-paste --no-newline)" = "the user's clipboard" ] && break; sleep 0.1; done
    assert_eq "$(wl-paste --no-newline)" "the user's clipboard" "clipboard after the portal's paste"
    kill -TERM "$ombrel_pid"
    wait_exit "$ombrel_pid" 5
}
dictate_through_portal 1
assert_eq "$(cat "$OMBREL_SESSION/rd1.txt")" "RD CreateSession
RD SelectDevices types=1 persist=2 restore=-
RD Start
RD Key 0xffe3 1
RD Key 0x76 1
RD Key 0x76 0
RD Key 0xffe3 0" "the portal's calls"
assert_eq "$(cat "$token_file")" '{"restore_token":"token-1"}' "the kept restore token"
# The next run offers the kept token, so the desktop does not ask again, and keeps the new one.
dictate_through_portal 2
assert_contains "$OMBREL_SESSION/rd2.txt" "RD SelectDevices types=1 persist=2 restore=token-1"
assert_eq "$(grep -c "RD Start" "$OMBREL_SESSION/rd2.txt")" 2 "starts over both runs"
assert_eq "$(cat "$token_file")" '{"restore_token":"token-2"}' "the renewed restore token"
portal Quit >/dev/null

# ---- the keyboard refused: the text stays on the clipboard and the user is told --------------
spawn portal4 /usr/bin/python3 "$standin" "$OMBREL_SESSION/portal4.ready" --remote-desktop --refuse-keyboard \
    --no-shortcuts --notifications
wait_for_text "$OMBREL_SESSION/portal4.ready" ready 10
dictate_without_virtual_keyboard
for _ in $(seq 1 300); do portal Calls | grep -qF "Notify Text copied|Press Ctrl+V to paste" && break; sleep 0.1; done
portal Calls >"$OMBREL_SESSION/calls.txt"
assert_contains "$OMBREL_SESSION/calls.txt" "Notify Text copied|Press Ctrl+V to paste"
assert_not_contains "$OMBREL_SESSION/calls.txt" "RD Key"
assert_eq "$(wl-paste --no-newline)" "Hello from Wayland. " "the refused paste's text on the clipboard"
alive "$ombrel_pid" || fail "ombrel ended after the refusal"
kill -TERM "$ombrel_pid"
wait_exit "$ombrel_pid" 5
portal Quit >/dev/null

# ---- GNOME: neither data control nor a virtual keyboard; clipboard and keys through the portal --
spawn portal5 /usr/bin/python3 "$standin" "$OMBREL_SESSION/portal5.ready" --remote-desktop --no-shortcuts \
    --clipboard "the user's clipboard"
wait_for_text "$OMBREL_SESSION/portal5.ready" ready 10
dictate_without_virtual_keyboard zwlr_data_control_manager_v1,ext_data_control_manager_v1
for _ in $(seq 1 300); do portal Calls | grep -qF "RD Pasted Hello from Wayland. " && break; sleep 0.1; done
portal Calls >"$OMBREL_SESSION/calls.txt"
assert_contains "$OMBREL_SESSION/calls.txt" "RD RequestClipboard"
assert_contains "$OMBREL_SESSION/calls.txt" "RD Pasted Hello from Wayland. "
# The user's clipboard is offered again once the window took the text.
for _ in $(seq 1 50); do [ "$(portal Calls | grep -c "RD SetSelection")" -ge 2 ] && break; sleep 0.1; done
portal Paste >/dev/null
for _ in $(seq 1 50); do portal Calls | grep -qF "RD Pasted the user's clipboard" && break; sleep 0.1; done
portal Calls >"$OMBREL_SESSION/calls.txt"
assert_contains "$OMBREL_SESSION/calls.txt" "RD Pasted the user's clipboard"
