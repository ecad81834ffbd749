#!/usr/bin/env bash
# Firefox ESR, where a lone tap of Alt opens the menu bar, which takes the focus: a dictation held
# on Right Alt lands in the focused textarea of a local page all the same, and so does one ended
# by a press of Right Alt in lock mode. The page shows the textarea's content in its title, in
# brackets (a title loses its trailing spaces).
. "$(dirname "$0")/lib.sh"

REPLY="Hello from the proxy."
start_service proxy proxy "$REPLY"
write_config "{\"onboarding_completed\": true, \"groq_api_key\": \"gsk_desktop_test_key_0123456789\", \"proxy_url\": \"http://127.0.0.1:$PORT/\",
  \"sound_on\": false, \"templates_enabled\": false}"

# A fresh profile without first-run pages, and Alt taps focusing the menu bar as they do by
# default on Linux.
profile="$OMBREL_SESSION/firefox-profile"
mkdir -p "$profile"
cat >"$profile/user.js" <<'PREFS'
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("ui.key.menuAccessKeyFocuses", true);
PREFS
cat >"$OMBREL_SESSION/page.html" <<'PAGE'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>empty</title></head>
<body><textarea id="t" autofocus oninput="document.title = 'typed:[' + this.value + ']'"></textarea></body></html>
PAGE
spawn firefox firefox-esr --no-remote --new-instance --profile "$profile" "file://$OMBREL_SESSION/page.html"
wait_for_window_named "empty — Mozilla Firefox" 60
firefox_window=$WINDOW
sleep 1

# The title once it holds TEXT.
wait_for_title() {  # TEXT
    local title=""
    for _ in $(seq 1 300); do
        title="$(xdotool getwindowname "$firefox_window" 2>/dev/null || true)"
        [ "$title" = "typed:[$1] — Mozilla Firefox" ] && return 0
        sleep 0.1
    done
    fail "the textarea does not hold '$1'; the window is titled '$title'"
}

spawn app "$OMBREL"
wait_for_output app "  Listening... hold your hotkey and speak." 30
xdotool windowactivate --sync "$firefox_window"
sleep 0.5

dictate
wait_for_output app "  >> $REPLY " 30
wait_for_title "$REPLY "

# Lock mode: a double-tap, then a press of Right Alt ends it. Every press is masked, and the
# mask is no key of the user's: the lock holds until that press.
key_tap 108
sleep 0.1
key_tap 108
wait_for_log_line "Lock recording STARTED (double-tap)" 5
speak_into_mic "hello world, this is a dictation test"
key_tap 108
wait_for_log_line "Lock recording STOPPED (hotkey press)" 5
wait_for_title "$REPLY $REPLY "
assert_not_contains "$(ombrel_log)" "Lock recording STOPPED (any-key break)"
note "ok"
