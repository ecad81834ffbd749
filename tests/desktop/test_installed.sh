#!/usr/bin/env bash
# The installed layout: `cmake --install` puts the program in bin/, the private-mode engines in
# lib/ombrel/ and the resources in share/ombrel/; the installed program keeps its data in the XDG
# folders of the (private) home and loads the engines from where they were installed.
. "$(dirname "$0")/lib.sh"

prefix="$OMBREL_SESSION/prefix"
cmake --install "$(dirname "$OMBREL")/.." --prefix "$prefix" >"$OMBREL_SESSION/install.out" 2>&1 ||
    fail "cmake --install failed: $(tail -n 5 "$OMBREL_SESSION/install.out")"
for f in bin/ombrel share/ombrel/config.json.example share/ombrel/builtin_templates.json share/ombrel/icons/appicon.png \
    share/ombrel/vad/silero_vad_v6.bin share/ombrel/vad/LICENSE; do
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

# Private mode: the warm-up loads the engines library from the installed lib/ombrel.
engines="$(find "$prefix" -name libombrel-engines.so)"
[ -n "$engines" ] || fail "libombrel-engines.so is not installed"
assert_eq "$(basename "$(dirname "$engines")")" ombrel "the engines library's folder"
fixtures="$(dirname "$0")/../fixtures"
models="$XDG_DATA_HOME/Ombrel/models"
mkdir -p "$models/whisper"
cp -r "$fixtures/whisper/tiny-en-float32" "$models/whisper/medium.en"
cp -r "$fixtures/gliner/tiny" "$models/gliner"
# A finished download leaves its completion marker last; without it the model counts as absent.
printf 'whisper medium.en\n' >"$models/whisper/medium.en/.ombrel-complete"
printf 'gliner\n' >"$models/gliner/.ombrel-complete"
python3 - "$data/config.json" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    config = json.load(f)
config["mode"] = "local"
with open(sys.argv[1], "w") as f:
    json.dump(config, f)
EOF
log="$XDG_STATE_HOME/Ombrel/logs/ombrel.log"
spawn private "$prefix/bin/ombrel"
pid=$SPAWNED_PID
wait_for_text "$log" "[INFO] GLiNER loaded" 60
wait_for_text "$log" "[INFO] Speech filter loaded from $prefix/share/ombrel/vad/silero_vad_v6.bin" 60
assert_contains "$log" "[INFO] Private-mode engines loaded from $engines"
kill -TERM "$pid"
wait_exit "$pid" 10

# Without the library, private mode's failures say what is missing.
rm "$engines"
spawn missing "$prefix/bin/ombrel"
pid=$SPAWNED_PID
missing="The private-mode engines are not installed ($engines is missing)"
wait_for_text "$log" "GLiNER load failed: $missing" 30
wait_for_text "$log" "Local STT warm-up failed ($missing)" 30
kill -TERM "$pid"
wait_exit "$pid" 10
note "ok"
