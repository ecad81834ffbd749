#!/usr/bin/env bash
# The tray on a real desktop: the icon docks in the tray host (trayer), a right-click opens the
# menu, "Quit" ends the process with status 0, and "Restart" leaves exactly one instance.
. "$(dirname "$0")/lib.sh"

# A key is set so that no start-up alert covers the screen.
write_config '{"onboarding_completed": true, "groq_api_key": "gsk_desktop_test_key_0123456789"}'

# Instances of this session only (other sessions may run ombrel on the same machine).
running_instances() {
    local n=0 pid
    for pid in $(pgrep -x ombrel || true); do
        if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "OMBREL_HOME=$OMBREL_HOME"; then
            n=$((n + 1))
        fi
    done
    echo "$n"
}

# --- Quit ---------------------------------------------------------------------------------------
spawn first "$OMBREL"
first=$SPAWNED_PID
wait_for_output first "  Listening... hold your hotkey and speak." 30
wait_for_icon
screenshot tray_icon
open_menu
sleep 0.3
screenshot tray_menu
# Up from the top of an open menu selects its last entry: "Quit".
xdotool key Up Return
wait_exit "$first" 10
assert_eq "$EXIT_STATUS" 0 "status after Quit"
assert_contains "$(ombrel_log)" "Quit requested from tray menu"

# --- Restart ------------------------------------------------------------------------------------
spawn second "$OMBREL"
second=$SPAWNED_PID
wait_for_output second "  Listening... hold your hotkey and speak." 30
open_menu
xdotool key Up Up Return
wait_exit "$second" 10
assert_eq "$EXIT_STATUS" 0 "status of the instance that restarted"
assert_contains "$(out_file second)" "Restart requested from tray menu"
# The new instance takes the lock and writes its pid into the lock file.
new=""
for _ in $(seq 1 100); do
    new="$(cat "$OMBREL_HOME/.ombrel.lock" 2>/dev/null || true)"
    if [ -n "$new" ] && [ "$new" != "$second" ] && alive "$new"; then
        break
    fi
    sleep 0.1
done
[ -n "$new" ] && [ "$new" != "$second" ] || fail "no new instance took the lock after Restart"
echo "$new" >>"$OMBREL_SESSION/pids"
wait_for_log_line "Listening... hold your hotkey and speak." 30
sleep 1
assert_eq "$(running_instances)" 1 "running instances after Restart"
wait_for_icon
kill -TERM "$new"
for _ in $(seq 1 100); do alive "$new" || break; sleep 0.1; done
alive "$new" && fail "the restarted instance did not end on SIGTERM"
note "ok"
