#!/usr/bin/env bash
# The alerts the program raises by itself leave the keyboard focus in the user's window, and the
# same alert never opens twice: the no-API-key box comes up while the user works in an editor,
# which keeps the focus, and the next dictation lands there; without a microphone, the start-up
# warning and three failed presses leave one box on the screen. A settings file with a syntax
# error ends the program after a box that names the file and the line.
. "$(dirname "$0")/lib.sh"

REPLY="The focus stayed here."

# visible_windows TITLE: the number of visible windows with exactly this title.
visible_windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }

# ---- no API key: the box does not take the focus ---------------------------------------------
start_service proxy proxy "$REPLY"
write_config "{\"onboarding_completed\": true, \"proxy_url\": \"http://127.0.0.1:$PORT/\", \"sound_on\": false,
  \"templates_enabled\": false}"
start_text_window editor editor
editor=$WINDOW

spawn app "$OMBREL"
app=$SPAWNED_PID
wait_for_output app "  Listening... hold your hotkey and speak." 30
wait_for_window_named Ombrel 10
sleep 0.5
screenshot alerts_no_key_box
assert_eq "$(xdotool getactivewindow)" "$editor" "the active window after the no-key box appeared"

dictate
wait_for_text "$OMBREL_SESSION/editor.typed" "$REPLY" 30
sleep 0.3
assert_eq "$(cat "$OMBREL_SESSION/editor.typed")" "$REPLY " "text typed into the editor, not into the box"
assert_eq "$(visible_windows Ombrel)" 1 "boxes on screen"
kill -TERM "$app"
wait_exit "$app" 10

# ---- no microphone: one box, however often it fails ----------------------------------------
write_config "{\"onboarding_completed\": true, \"groq_api_key\": \"gsk_desktop_test_key_0123456789\",
  \"proxy_url\": \"http://127.0.0.1:$PORT/\", \"sound_on\": false}"
xdotool windowactivate --sync "$editor"
PULSE_SERVER=unix:/nonexistent spawn nomic "$OMBREL"
nomic=$SPAWNED_PID
wait_for_output nomic "No microphone detected" 30
wait_for_output nomic "  Listening... hold your hotkey and speak." 30
wait_for_window_named Ombrel 10
for _ in 1 2 3; do
    key_down 108
    sleep 0.3
    key_up 108
    sleep 0.3
done
wait_for_text "$(out_file nomic)" "(mic unavailable)" 10
sleep 1
[ "$(grep -c "(mic unavailable)" "$(out_file nomic)")" = 3 ] || fail "not every press reported the missing microphone"
screenshot alerts_no_mic_once
assert_eq "$(visible_windows Ombrel)" 1 "no-microphone boxes on screen"
assert_eq "$(xdotool getactivewindow)" "$editor" "the active window after the no-microphone boxes"
kill -TERM "$nomic"
wait_exit "$nomic" 10

# ---- a settings file with a mistake: a box names the file and the line ---------------------
printf '{\n  "sound_on": false,\n  "hotkey": "alt_r"\n  "mode": "cloud"\n}\n' >"$OMBREL_HOME/config.json"
spawn bad "$OMBREL"
bad=$SPAWNED_PID
wait_for_window_named "Ombrel cannot start" 30
box=$WINDOW
screenshot alerts_bad_config
alive "$bad" || fail "the program ended before the box was read"
# The program waits for the box (its text is checked by the start-up unit test); the log line
# stays as it was.
assert_contains "$(ombrel_log)" "Cannot load $OMBREL_HOME/config.json: not valid JSON: parse error at line 4"
xdotool windowactivate --sync "$box" >/dev/null 2>&1 || true
xdotool key --clearmodifiers Return
wait_exit "$bad" 10
assert_eq "$EXIT_STATUS" 1 "exit status after the bad settings file"
