#!/usr/bin/env bash
# Start-up and shutdown of the real program on the session's desktop: the banner, the single
# instance, SIGTERM, and a restart that finds the lock free and ends on SIGINT.
. "$(dirname "$0")/lib.sh"

spawn first "$OMBREL"
first=$SPAWNED_PID
out="$(out_file first)"
# A first start shows the wizard before anything else; Escape ends it (test_onboarding covers it).
dismiss_onboarding first
wait_for_output first "  Listening... hold your hotkey and speak." 30

# Cloud mode maps neither the private-mode engines nor the numeric libraries they need. (OpenMP's
# libgomp is not among them: Qt's own BLAKE2 library, libb2, brings it in.)
maps="$OMBREL_SESSION/first.maps"
cat "/proc/$first/maps" >"$maps"
assert_contains "$maps" "libQt6Core"
for lib in libombrel-engines libopenblas libdnnl libsentencepiece; do
    assert_not_contains "$maps" "$lib"
done
# The session's sound server answers the microphone test itself: ALSA's plugins, which PortAudio
# would load to probe every device (the A52 one maps libavcodec and its codecs), stay out.
for lib in libasound_module_pcm libavcodec; do
    assert_not_contains "$maps" "$lib"
done

# The first start copies the example configuration.
assert_contains "$out" "Created config from template: $OMBREL_HOME/config.json"
[ -f "$OMBREL_HOME/config.json" ] || fail "config.json was not created"
for line in \
    "==================================================" \
    "  Ombrel v1.7.1" \
    "  Hotkey : hold [alt_r] or [ctrl_r] to talk, double-tap [alt_r] to lock" \
    "  STT    : Groq Whisper (via proxy)" \
    "  Proxy  : http://127.0.0.1:8787" \
    "  Mode   : local (paste via Ctrl+V)" \
    "  WARNING: No Groq API key set — enter one in the tray menu" \
    "  Quit   : Ctrl+C or tray > Quit"; do
    assert_contains "$out" "$line"
done
# The session's virtual microphone is the default input device.
assert_not_contains "$out" "No microphone detected"
assert_contains "$(ombrel_log)" "[INFO] hotkey: alt_r (keycode 0xA5)"
assert_eq "$(cat "$OMBREL_HOME/.ombrel.lock")" "$first" "lock file content"

# No Groq key: the alert box opens on the desktop while start-up goes on.
for _ in $(seq 1 100); do
    if xdotool search --name '^Ombrel$' >/dev/null 2>&1; then break; fi
    sleep 0.1
done
xdotool search --name '^Ombrel$' >/dev/null 2>&1 || fail "the no-key alert did not appear"
screenshot no-key-alert

# A second start says so and ends with status 0; the first keeps running and keeps its lock.
status=0
second_out="$("$OMBREL" 2>/dev/null)" || status=$?
assert_eq "$status" 0 "second instance status"
assert_eq "$second_out" "Ombrel is already running. Exiting." "second instance output"
alive "$first" || fail "the first instance ended when the second started"
assert_eq "$(cat "$OMBREL_HOME/.ombrel.lock")" "$first" "lock file content after a second start"

# SIGTERM: the log line (the second start emptied the log; the first keeps writing to it), status 0.
kill -TERM "$first"
wait_exit "$first" 10
assert_eq "$EXIT_STATUS" 0 "status after SIGTERM"
assert_contains "$out" "SIGTERM received — shutting down"
assert_contains "$(ombrel_log)" "[INFO] SIGTERM received — shutting down"
if tr -d '\000' <"$(ombrel_log)" | cmp -s - "$(ombrel_log)"; then :; else
    fail "the log holds NUL bytes after a second start emptied it"
fi

# A restart 0.5 s after the first process ended gets the lock.
sleep 0.5
spawn third "$OMBREL"
third=$SPAWNED_PID
wait_for_output third "  Listening... hold your hotkey and speak." 30
assert_not_contains "$(out_file third)" "already running"
assert_not_contains "$(out_file third)" "Created config from template"
# Ctrl+C (SIGINT) ends it the way SIGTERM does: the log line and status 0.
kill -INT "$third"
wait_exit "$third" 10
assert_eq "$EXIT_STATUS" 0 "status of the restarted instance after SIGINT"
assert_contains "$(out_file third)" "SIGINT received — shutting down"
note "ok"
