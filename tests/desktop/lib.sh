# Helpers for desktop tests; source it from a test run by tests/desktop/session:
#   . "$(dirname "$0")/lib.sh"
# Every process started with `spawn` is registered with the session, which stops it by PID.
# Output of a spawned process NAME goes to "$OMBREL_SESSION/NAME.out" (stdout and stderr).

set -euo pipefail

if [ -z "${OMBREL_SESSION:-}" ]; then
    echo "lib.sh: run this test through tests/desktop/session" >&2
    exit 2
fi

# The folder of the desktop tests and their tools.
DESKTOP_TESTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# The name of the running test, for messages.
TEST_NAME="$(basename "$0" .sh)"

fail() {
    echo "FAIL [$TEST_NAME]: $*" >&2
    exit 1
}

note() { echo "[$TEST_NAME] $*"; }

# spawn NAME COMMAND [ARGS...]: starts COMMAND in the background; sets SPAWNED_PID.
spawn() {
    local name="$1"
    shift
    "$@" >"$OMBREL_SESSION/$name.out" 2>&1 &
    SPAWNED_PID=$!
    echo "$SPAWNED_PID" >>"$OMBREL_SESSION/pids"
}

# out_file NAME: the output file of a spawned process.
out_file() { echo "$OMBREL_SESSION/$1.out"; }

# The log of ombrel in this session.
ombrel_log() { echo "$OMBREL_HOME/logs/ombrel.log"; }

# wait_for_text FILE TEXT [TIMEOUT_S=20]: waits until FILE holds TEXT (fixed string).
wait_for_text() {
    local file="$1" text="$2" timeout="${3:-20}"
    local tries=$((timeout * 10))
    for _ in $(seq 1 "$tries"); do
        if [ -f "$file" ] && grep -aqF -- "$text" "$file"; then
            return 0
        fi
        sleep 0.1
    done
    fail "'$text' did not appear in $file within ${timeout}s; it holds:
$(cat "$file" 2>/dev/null | tail -n 40)"
}

# wait_for_output NAME TEXT [TIMEOUT_S]: the same on a spawned process's output.
wait_for_output() { wait_for_text "$(out_file "$1")" "$2" "${3:-20}"; }

# wait_for_log_line TEXT [TIMEOUT_S]: the same on ombrel's log file.
wait_for_log_line() { wait_for_text "$(ombrel_log)" "$1" "${2:-20}"; }

# assert_contains FILE TEXT: FILE holds TEXT now (fixed string).
assert_contains() {
    grep -aqF -- "$2" "$1" || fail "'$2' not found in $1; it holds:
$(tail -n 40 "$1")"
}

# assert_not_contains FILE TEXT
assert_not_contains() {
    if grep -aqF -- "$2" "$1"; then
        fail "'$2' unexpectedly found in $1"
    fi
}

# assert_eq ACTUAL EXPECTED [WHAT]
assert_eq() {
    [ "$1" = "$2" ] || fail "${3:-value}: expected '$2', got '$1'"
}

# wait_exit PID [TIMEOUT_S=10]: waits for a spawned process to end; sets EXIT_STATUS.
wait_exit() {
    local pid="$1" timeout="${2:-10}"
    local tries=$((timeout * 20))
    for _ in $(seq 1 "$tries"); do
        if ! kill -0 "$pid" 2>/dev/null; then
            break
        fi
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
        fail "process $pid still runs after ${timeout}s"
    fi
    EXIT_STATUS=0
    wait "$pid" 2>/dev/null || EXIT_STATUS=$?
}

# alive PID: true while the process runs.
alive() { kill -0 "$1" 2>/dev/null; }

# speech_wav TEXT FILE: speech made by espeak-ng, 16 kHz mono.
speech_wav() {
    espeak-ng -s 150 -w "$2.raw.wav" "$1"
    sox -q "$2.raw.wav" -r 16000 -c 1 -b 16 "$2"
    rm -f "$2.raw.wav"
}

# speak_into_mic TEXT: plays espeak-ng speech into the default microphone; returns when played.
speak_into_mic() {
    local wav="$OMBREL_SESSION/speech-$$-$RANDOM.wav"
    speech_wav "$1" "$wav"
    paplay --device=virtmic "$wav"
}

# play_into_mic FILE: plays a sound file into the default microphone; returns when played.
play_into_mic() { paplay --device=virtmic "$1"; }

# second_microphone SECONDS: adds a second microphone, source "vmic2" ("SecondMicrophone"), that
# hears a loud 440 Hz tone for SECONDS seconds while the default one keeps hearing silence.
second_microphone() {
    pactl load-module module-null-sink sink_name=mic2feed sink_properties=device.description=SecondMicFeed >/dev/null
    pactl load-module module-remap-source master=mic2feed.monitor source_name=vmic2 \
        source_properties=device.description=SecondMicrophone >/dev/null
    python3 -c '
import math, struct, sys
frames = [int(12000 * math.sin(2 * math.pi * 440 * i / 44100)) for i in range(44100)]
block = b"".join(struct.pack("<hh", s, s) for s in frames)
for _ in range(int(sys.argv[1])):
    sys.stdout.buffer.write(block)
' "$1" 2>/dev/null | pacat -p --device=mic2feed --raw --format=s16le --rate=44100 --channels=2 --latency-msec=20 &
    echo $! >>"$OMBREL_SESSION/pids"
}

# key_down KEYCODE / key_up KEYCODE / key_tap KEYCODE: X keycodes (Right Alt is 108); numbers,
# because xdotool presses the left modifier too when given a right modifier's name.
key_down() { xdotool keydown "$1"; }
key_up() { xdotool keyup "$1"; }
key_tap() { xdotool key "$1"; }

# key_down_with_sound KEYCODE FILE: presses the key and starts FILE in the microphone in the same
# 10 ms step of the session's feeder; returns at once.
key_down_with_sound() {
    local raw="$OMBREL_SESSION/sound-$$-$RANDOM.raw"
    sox -q "$2" -t raw -r 44100 -c 2 -b 16 -e signed-integer "$raw"
    echo "keydown $1 $raw" >"$OMBREL_MIC_CONTROL"
}

# screenshot NAME: the whole screen as OMBREL_ARTIFACTS/NAME.png.
screenshot() { import -display "$DISPLAY" -window root "$OMBREL_ARTIFACTS/$1.png"; }

# write_config JSON: writes OMBREL_HOME/config.json before ombrel starts.
write_config() { printf '%s\n' "$1" >"$OMBREL_HOME/config.json"; }

# wait_for_window_named TITLE [TIMEOUT_S=10]: waits for a visible window with exactly this
# title; sets WINDOW to its id.
wait_for_window_named() {
    local tries=$((${2:-10} * 10))
    WINDOW=""
    for _ in $(seq 1 "$tries"); do
        WINDOW="$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)"
        [ -n "$WINDOW" ] && return 0
        sleep 0.1
    done
    fail "no visible window titled '$1' appeared"
}

# dismiss_onboarding NAME: waits for the first-launch wizard of spawned process NAME and closes
# it with Escape, which marks onboarding complete.
dismiss_onboarding() {
    wait_for_output "$1" "Creating onboarding wizard" 30
    wait_for_window_named Ombrel
    xdotool windowactivate --sync "$WINDOW" >/dev/null 2>&1 || true
    xdotool key --clearmodifiers Escape
    wait_for_output "$1" "Onboarding completed" 10
}

# ---- the tray icon in trayer and its menu ----------------------------------------------

# The absolute position "X Y" of the centre of ombrel's icon inside trayer, or nothing.
icon_centre() {
    local tree
    tree="$(xwininfo -root -tree)"
    printf '%s\n' "$tree" | awk '
        /"panel": \("panel" "trayer"\)/ { in_panel = 1; next }
        in_panel && /\("ombrel" "ombrel"\)/ {
            match($0, /[0-9]+x[0-9]+\+-?[0-9]+\+-?[0-9]+ +\+-?[0-9]+\+-?[0-9]+/)
            split(substr($0, RSTART, RLENGTH), f, /[x+ ]+/)
            printf "%d %d\n", f[5] + f[1] / 2, f[6] + f[2] / 2
            exit
        }' || true
}

wait_for_icon() {
    for _ in $(seq 1 100); do
        ICON="$(icon_centre)"
        [ -n "$ICON" ] && return 0
        sleep 0.1
    done
    fail "the tray icon did not appear in trayer; windows:
$(xwininfo -root -tree | grep -i -E 'ombrel|trayer')"
}

# Right-clicks the icon and waits for the menu (a visible popup window of ombrel).
open_menu() {
    wait_for_icon
    # shellcheck disable=SC2086
    xdotool mousemove $ICON click 3
    for _ in $(seq 1 50); do
        local tree
        tree="$(xwininfo -root -tree)"
        if grep -q '"ombrel": ("ombrel" "ombrel")  [0-9][0-9][0-9]*x[0-9][0-9][0-9]' <<<"$tree"; then
            return 0
        fi
        sleep 0.1
    done
    fail "the menu did not open"
}

# ---- services, text windows and dictation ---------------------------------------------------

# start_service NAME MODE [REPLY]: fake_service.py in MODE (proxy or receiver); sets PORT.
start_service() {
    mkdir -p "$OMBREL_SESSION/$1"
    spawn "$1" python3 "$DESKTOP_TESTS/fake_service.py" "$2" "$OMBREL_SESSION/$1.port" "$OMBREL_SESSION/$1" "${3:-}"
    for _ in $(seq 1 100); do
        [ -f "$OMBREL_SESSION/$1.port" ] && break
        sleep 0.05
    done
    PORT="$(cat "$OMBREL_SESSION/$1.port")"
}

# start_text_window NAME EXE [CLASS]: an xterm with Ctrl+V pasting CLIPBOARD under the window
# class Editor (so that it is not taken for a terminal), its input written unbuffered to
# NAME.typed, focused; sets WINDOW. EXE is the executable's name as the remote-desktop check
# sees it. With CLASS XTerm it is a plain xterm.
start_text_window() {
    local exe="$OMBREL_SESSION/bin/$2"
    mkdir -p "$OMBREL_SESSION/bin"
    [ -x "$exe" ] || cp /usr/bin/xterm "$exe"
    : >"$OMBREL_SESSION/$1.typed"
    spawn "$1" "$exe" -title "$1" -class "${3:-Editor}" \
        -xrm 'Editor*VT100.translations: #override Ctrl<Key>v: insert-selection(CLIPBOARD)' \
        -e sh -c "stty -icanon -echo; exec cat >\"$OMBREL_SESSION/$1.typed\""
    WINDOW="$(xdotool search --sync --name "^$1\$" | head -n 1)"
    xdotool windowactivate --sync "$WINDOW"
    sleep 0.3
}

# dictate: holds Right Alt while speech plays into the microphone.
dictate() {
    key_down 108
    sleep 0.2
    speak_into_mic "hello world, this is a dictation test"
    sleep 0.2
    key_up 108
}
