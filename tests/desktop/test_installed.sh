#!/usr/bin/env bash
# The installed layout: `cmake --install` puts the program in bin/ and its resources in
# share/ombrel/; the installed program keeps its data in the XDG folders of the (private) home.
. "$(dirname "$0")/lib.sh"

prefix="$OMBREL_SESSION/prefix"
cmake --install "$(dirname "$OMBREL")/.." --prefix "$prefix" >"$OMBREL_SESSION/install.out" 2>&1 ||
    fail "cmake --install failed: $(tail -n 5 "$OMBREL_SESSION/install.out")"
for f in bin/ombrel share/ombrel/config.json.example share/ombrel/builtin_templates.json share/ombrel/icons/appicon.png; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
done

unset OMBREL_HOME  # the real per-user layout, inside the session's private HOME
data="$XDG_CONFIG_HOME/Ombrel"
spawn installed "$prefix/bin/ombrel"
pid=$SPAWNED_PID
dismiss_onboarding installed
wait_for_output installed "  Listening... hold your hotkey and speak." 30
assert_contains "$(out_file installed)" "Created config from template: $data/config.json"
assert_contains "$data/config.json" "\"proxy_url\": \"http://127.0.0.1:8787\""  # copied from the example
assert_eq "$(cat "$data/.ombrel.lock")" "$pid" "lock file in the data folder"
assert_contains "$XDG_STATE_HOME/Ombrel/logs/ombrel.log" "[INFO] Listening... hold your hotkey and speak."
kill -TERM "$pid"
wait_exit "$pid" 10
assert_eq "$EXIT_STATUS" 0 "status after SIGTERM"
note "ok"
