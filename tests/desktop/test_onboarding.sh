#!/usr/bin/env bash
# The first-launch wizard on a real desktop: a first start with an empty data folder shows it
# before the tray and the keyboard listener; Escape on the first screen marks onboarding
# complete and start-up goes on to the tray; the next start shows no wizard.
. "$(dirname "$0")/lib.sh"

# A key is set so that no start-up alert shares the wizard's title.
write_config '{"groq_api_key": "gsk_desktop_test_key_0123456789"}'

spawn first "$OMBREL"
first=$SPAWNED_PID
out="$(out_file first)"
wait_for_output first "Creating onboarding wizard" 30
wait_for_window_named Ombrel
win=$WINDOW
geometry="$(xdotool getwindowgeometry "$win")"
printf '%s\n' "$geometry" | grep -q "Geometry: 500x400" || fail "wizard geometry: $geometry"
sleep 0.5
screenshot onboarding-first-screen
# Before the tray: nothing listens yet while the wizard is open.
assert_not_contains "$out" "Listening..."
alive "$first" || fail "ombrel ended while the wizard was open"

xdotool windowactivate --sync "$win" >/dev/null 2>&1 || true
xdotool key --clearmodifiers Escape
wait_for_output first "Onboarding completed" 10
wait_for_output first "  Listening... hold your hotkey and speak." 30
grep -q '"onboarding_completed": true' "$OMBREL_HOME/config.json" || fail "onboarding_completed was not saved"
kill -TERM "$first"
wait_exit "$first" 10

sleep 0.5
spawn second "$OMBREL"
second=$SPAWNED_PID
wait_for_output second "  Listening... hold your hotkey and speak." 30
assert_not_contains "$(out_file second)" "Creating onboarding wizard"
kill -TERM "$second"
wait_exit "$second" 10
note "ok"
