#!/usr/bin/env bash
# The Settings window on a real desktop: opened from the tray menu, the hotkey is set by pressing
# F9 and the second of two microphones is chosen; after Save, F9 dictates (Right Alt no longer
# does) and the recording comes from the second microphone, which hears a tone while the default
# one hears silence.
. "$(dirname "$0")/lib.sh"

PROBE="$OMBREL_BIN/capture_probe"
[ -x "$PROBE" ] || fail "capture_probe not built"
REPLY="Settings took effect."
OUT="$OMBREL_SESSION/settings"
mkdir -p "$OUT"

# A second microphone, fed a loud tone for the whole test.
second_microphone 240

# upload_rms N: the RMS (16-bit scale) of the audio the proxy received in request N.
upload_rms() {
    python3 - "$OMBREL_SESSION/proxy/request-$1" "$OUT/upload-$1.ogg" <<'EOF'
import re, sys
head = open(sys.argv[1] + ".head").read()
boundary = re.search(r"boundary=\"?([^\";\r\n]+)", head).group(1).encode()
body = open(sys.argv[1] + ".body", "rb").read()
start = body.index(b"OggS")
open(sys.argv[2], "wb").write(body[start:body.index(b"\r\n--" + boundary, start)])
EOF
    "$PROBE" rms "$OUT/upload-$1.ogg" >"$OUT/rms-$1.txt" 2>&1 || fail "decoding upload $1 failed: $(cat "$OUT/rms-$1.txt")"
    sed -n 's/^DECODED samples=[0-9]* rms=\([0-9]*\).*/\1/p' "$OUT/rms-$1.txt"
}

# hold KEYCODE: holds the key for two seconds, long enough for a recording.
hold() {
    key_down "$1"
    sleep 2
    key_up "$1"
}

start_service proxy proxy "$REPLY"
write_config "{\"onboarding_completed\": true, \"groq_api_key\": \"gsk_desktop_test_key_0123456789\",
  \"proxy_url\": \"http://127.0.0.1:$PORT/\", \"sound_on\": false, \"templates_enabled\": false}"
start_text_window editor editor
editor=$WINDOW

spawn app "$OMBREL"
app=$SPAWNED_PID
wait_for_output app "  Listening... hold your hotkey and speak." 30

# Before: Right Alt records from the system default microphone, which is silent.
xdotool windowactivate --sync "$editor"
hold 108
wait_for_text "$OMBREL_SESSION/editor.typed" "$REPLY" 30
before=$(upload_rms 1)
[ -n "$before" ] && [ "$before" -lt 300 ] || fail "the default microphone was not the silent one (rms $before)"

# Settings from the tray menu: About, Privacy Audit, then Settings.
open_menu
xdotool key Down Down Down Return
wait_for_window_named "Ombrel Settings" 10
settings=$WINDOW
xdotool windowactivate --sync "$settings" >/dev/null 2>&1 || true
sleep 0.3
# The hotkey button has the focus: Space starts the capture, F9 is the key.
xdotool key space
sleep 0.3
key_tap 75
sleep 0.3
# Alt+M goes to the microphone list; in its open list, typing a name finds the second microphone.
xdotool key alt+m
sleep 0.2
xdotool key alt+Down
sleep 0.5
xdotool type --delay 50 "SecondMic"
sleep 0.3
xdotool key Return
sleep 0.5
screenshot settings_chosen
# Save sits in the bottom right corner.
eval "$(xdotool getwindowgeometry --shell "$settings")"
xdotool mousemove --window "$settings" $((WIDTH - 40)) $((HEIGHT - 25)) click 1
for _ in $(seq 1 50); do
    [ -z "$(xdotool search --onlyvisible --name '^Ombrel Settings$' 2>/dev/null)" ] && break
    sleep 0.1
done
[ -z "$(xdotool search --onlyvisible --name '^Ombrel Settings$' 2>/dev/null)" ] || fail "Save did not close Settings"

stored="$(cat "$OMBREL_HOME/config.json")"
grep -q '"hotkey": "f9"' <<<"$stored" || fail "the hotkey was not saved: $stored"
grep -q '"input_device": "vmic2"' <<<"$stored" || fail "the microphone was not saved: $stored"

# After: Right Alt is no hotkey any more; F9 dictates from the second microphone.
xdotool windowactivate --sync "$editor"
hold 108
sleep 1.5
[ ! -e "$OMBREL_SESSION/proxy/request-2.body" ] || fail "Right Alt still started a dictation"
hold 75
# F9 reaches the editor as well (the hotkey is heard, not taken away): count the pastes.
for _ in $(seq 1 300); do
    [ "$(grep -o "$REPLY" "$OMBREL_SESSION/editor.typed" | wc -l)" -ge 2 ] && break
    sleep 0.1
done
assert_eq "$(grep -o "$REPLY" "$OMBREL_SESSION/editor.typed" | wc -l)" 2 "dictations pasted into the editor"
after=$(upload_rms 2)
[ -n "$after" ] && [ "$after" -gt 3000 ] || fail "the recording did not come from the second microphone (rms $after)"
note "default microphone rms $before, second microphone rms $after"

kill -TERM "$app"
wait_exit "$app" 10
