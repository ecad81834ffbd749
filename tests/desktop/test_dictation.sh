#!/usr/bin/env bash
# One dictation end to end on a real desktop: Right Alt held while speech plays into the virtual
# microphone, a loopback proxy answering, the text pasted into a real xterm dressed as an editor
# (another window class, Ctrl+V bound to the CLIPBOARD selection), the clipboard given back as it
# was, in every format it had; then into a plain xterm, which pastes only with Shift+Insert and
# from PRIMARY (given back too); then into GNU Emacs; then, with a remote-desktop client focused
# and a receiver configured, the text reaches the receiver.
. "$(dirname "$0")/lib.sh"

BIN="$(dirname "$OMBREL")"
CLIP="$BIN/ombrel_test_clipboard"
REPLY="Hello from the proxy."

start_service proxy proxy "$REPLY"
proxy_port=$PORT
write_config "{\"onboarding_completed\": true, \"groq_api_key\": \"gsk_desktop_test_key_0123456789\", \"proxy_url\": \"http://127.0.0.1:$proxy_port/\",
  \"sound_on\": false, \"templates_enabled\": false}"

start_text_window editor editor
spawn clip "$CLIP" set "what the user had copied"
wait_for_output clip ready 10

spawn app "$OMBREL"
app=$SPAWNED_PID
wait_for_output app "  Listening... hold your hotkey and speak." 30
xdotool windowactivate --sync "$WINDOW"

dictate
wait_for_text "$OMBREL_SESSION/editor.typed" "$REPLY" 30
wait_for_output app "  >> $REPLY " 10
sleep 0.5
assert_eq "$(cat "$OMBREL_SESSION/editor.typed")" "$REPLY " "text typed into the window"

# What the proxy really received: our headers, an Ogg/Opus upload named audio.ogg.
head="$OMBREL_SESSION/proxy/request-1.head"
assert_contains "$head" "POST /v1/transcribe HTTP/1.1"
assert_contains "$head" "X-Platform: linux"
assert_contains "$head" "X-Groq-Key: gsk_desktop_test_key_0123456789"
assert_contains "$head" "X-Cleanup: false"
assert_contains "$OMBREL_SESSION/proxy/request-1.body" 'name="audio"; filename="audio.ogg"'
assert_contains "$OMBREL_SESSION/proxy/request-1.body" "OggS"
assert_contains "$(ombrel_log)" "Pasted 4 words to focused app"

# The clipboard is given back once the window has fetched the text.
for _ in $(seq 1 40); do
    [ "$("$CLIP" get 2>/dev/null)" = "what the user had copied" ] && break
    sleep 0.1
done
assert_eq "$("$CLIP" get)" "what the user had copied" "clipboard after the paste"

# A clipboard with an image, rich text and plain text: every format comes back, byte for byte.
convert -size 40x30 gradient:red-blue "$OMBREL_SESSION/copied.png"
printf '<b>rich</b> text' >"$OMBREL_SESSION/copied.html"
printf 'rich text' >"$OMBREL_SESSION/copied.txt"
spawn clip2 "$CLIP" set-formats "image/png=$OMBREL_SESSION/copied.png" "text/html=$OMBREL_SESSION/copied.html" \
    "UTF8_STRING=$OMBREL_SESSION/copied.txt"
wait_for_output clip2 ready 10
xdotool windowactivate --sync "$WINDOW"
dictate
wait_for_text "$OMBREL_SESSION/editor.typed" "$REPLY $REPLY" 30
for _ in $(seq 1 40); do
    [ "$("$CLIP" get 2>/dev/null)" = "rich text" ] && break
    sleep 0.1
done
for f in image/png:copied.png text/html:copied.html UTF8_STRING:copied.txt; do
    "$CLIP" get-format "${f%%:*}" >"$OMBREL_SESSION/restored.data" || fail "${f%%:*} is not on the clipboard after the paste"
    cmp -s "$OMBREL_SESSION/restored.data" "$OMBREL_SESSION/${f##*:}" || fail "${f%%:*} changed on the way back"
done

# A plain xterm: Ctrl+V would type a control character there; Shift+Insert pastes PRIMARY, which
# holds the text for the paste and then what it held before.
spawn clip3 "$CLIP" set "what the user had copied"
wait_for_output clip3 ready 10
printf 'the user selection' | xclip -selection primary -i
start_text_window terminal terminal XTerm
dictate
wait_for_text "$OMBREL_SESSION/terminal.typed" "$REPLY" 30
sleep 0.5
assert_eq "$(cat "$OMBREL_SESSION/terminal.typed")" "$REPLY " "text typed into the terminal"
for _ in $(seq 1 40); do
    [ "$("$CLIP" get 2>/dev/null)" = "what the user had copied" ] && break
    sleep 0.1
done
assert_eq "$("$CLIP" get)" "what the user had copied" "clipboard after the terminal paste"
assert_eq "$(xclip -selection primary -o)" "the user selection" "PRIMARY after the terminal paste"

# GNU Emacs: Ctrl+V scrolls there; Shift+Insert yanks the clipboard. The buffer is written to a
# file at every change.
cat >"$OMBREL_SESSION/emacs-test.el" <<EOF
(setq inhibit-startup-screen t)
(switch-to-buffer "dictation")
(add-hook 'after-change-functions
          (lambda (&rest _) (write-region nil nil "$OMBREL_SESSION/emacs.typed" nil 'silent)) nil t)
EOF
: >"$OMBREL_SESSION/emacs.typed"
spawn emacs emacs -Q -T emacs-test -l "$OMBREL_SESSION/emacs-test.el"
WINDOW="$(xdotool search --sync --name '^emacs-test$' | head -n 1)"
xdotool windowactivate --sync "$WINDOW"
sleep 1
dictate
wait_for_text "$OMBREL_SESSION/emacs.typed" "$REPLY" 30
sleep 0.5
assert_eq "$(cat "$OMBREL_SESSION/emacs.typed")" "$REPLY " "text yanked into Emacs"

# A remote-desktop client focused and a receiver configured: the text goes there.
kill -TERM "$app"
wait_exit "$app" 10
start_service receiver receiver
write_config "{\"onboarding_completed\": true, \"groq_api_key\": \"gsk_desktop_test_key_0123456789\", \"proxy_url\": \"http://127.0.0.1:$proxy_port\",
  \"sound_on\": false, \"templates_enabled\": false, \"remote_url\": \"http://127.0.0.1:$PORT/type\",
  \"receiver_api_key\": \"rk-test\"}"
spawn app2 "$OMBREL"
wait_for_output app2 "  Listening... hold your hotkey and speak." 30
start_text_window remote remmina
dictate
wait_for_text "$(ombrel_log)" "Text sent to remote receiver" 30
assert_contains "$OMBREL_SESSION/receiver/request-1.head" "POST /type HTTP/1.1"
assert_contains "$OMBREL_SESSION/receiver/request-1.head" "X-API-Key: rk-test"
assert_eq "$(cat "$OMBREL_SESSION/receiver/request-1.body")" "{\"text\":\"$REPLY \"}" "receiver body"
assert_contains "$(ombrel_log)" "Remote URL is not HTTPS — text sent in plaintext over the network"
sleep 0.5
assert_eq "$(cat "$OMBREL_SESSION/remote.typed")" "" "text typed into the remote-desktop window"
note "ok"
