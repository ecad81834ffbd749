#!/usr/bin/env bash
# Living with it as a desktop application: with the proxy on this machine stopped, start-up
# starts the ombrel-proxy beside the program and says so (and, with none there, names the
# local proxy and how to start it); "Start at login" in the tray menu writes and removes the
# autostart entry.
. "$(dirname "$0")/lib.sh"

# A loopback port on which nothing listens.
port=""
for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
done
url="http://127.0.0.1:$port"
write_config "{\"onboarding_completed\": true, \"groq_api_key\": \"gsk_desktop_test_key_0123456789\", \"proxy_url\": \"$url\"}"

health() {
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && printf 'GET /health HTTP/1.0\r\n\r\n' >&3 && head -n 1 <&3" 2>/dev/null || true
}

# --- the proxy is started -----------------------------------------------------------------------
spawn app "$OMBREL"
app=$SPAWNED_PID
wait_for_output app "  Listening... hold your hotkey and speak." 30
wait_for_log_line "Started the local Ombrel proxy on $url" 20
assert_contains "$(out_file app)" "  Started the local Ombrel proxy on $url"
proxy_pid="$(pgrep -f -x "$(dirname "$OMBREL")/ombrel-proxy --host 127.0.0.1 --port $port" || true)"
[ -n "$proxy_pid" ] || fail "no ombrel-proxy process for port $port"
echo "$proxy_pid" >>"$OMBREL_SESSION/pids"
case "$(health)" in HTTP/1.?" 200"*) ;; *) fail "the started proxy does not answer /health" ;; esac

# --- Start at login -----------------------------------------------------------------------------
entry="$XDG_CONFIG_HOME/autostart/ombrel.desktop"
[ ! -e "$entry" ] || fail "an autostart entry exists before the test"
open_menu
# Up from the top of the menu: Quit, Restart, then "Start at login".
xdotool key Up Up Up Return
wait_for_text "$entry" "Exec=$(realpath "$OMBREL")" 10
assert_contains "$entry" "Type=Application"
wait_for_log_line "Start at login turned on: $entry" 10
sleep 0.5  # the menu closes before the next right-click opens it again
open_menu
xdotool key Up Up Up Return
for _ in $(seq 1 50); do [ -e "$entry" ] || break; sleep 0.1; done
[ ! -e "$entry" ] || fail "the autostart entry is still there after turning it off"
ls -A "$XDG_CONFIG_HOME/autostart" | grep -q . && fail "files left in the autostart folder: $(ls -A "$XDG_CONFIG_HOME/autostart")"

kill -TERM "$app"
wait_exit "$app" 10
kill -TERM "$proxy_pid"

# --- no proxy to start: the message names the local proxy ---------------------------------------
mkdir -p "$OMBREL_SESSION/alone"
cp "$OMBREL" "$OMBREL_SESSION/alone/ombrel"
for _ in $(seq 1 50); do [ -z "$(health)" ] && break; sleep 0.1; done
: >"$(ombrel_log)"
spawn alone "$OMBREL_SESSION/alone/ombrel"
alone=$SPAWNED_PID
wait_for_output alone "  Listening... hold your hotkey and speak." 30
wait_for_log_line "Can't reach the local Ombrel proxy at $url — start it with: ombrel-proxy --port $port" 20
assert_not_contains "$(ombrel_log)" "check your internet"
kill -TERM "$alone"
wait_exit "$alone" 10
note "ok"
