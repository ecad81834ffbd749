#!/usr/bin/env bash
# Microphone, hotkeys, lock mode and watchdog on the real desktop: the X11 listener under
# XInput2 and XRecord, recordings of the virtual microphone, a double-tap lock broken by a
# letter, a stream that stops delivering, a lost key-up, and an X server that goes away.
. "$(dirname "$0")/lib.sh"

PROBE="$OMBREL_BIN/capture_probe"
[ -x "$PROBE" ] || fail "capture_probe not built"
OUT="$OMBREL_SESSION/capture"
mkdir -p "$OUT"

# ---- keys by X keycode, whatever the keysym ------------------------------------------------
check_keys() {  # NAME SOURCE: every keycode of the hotkey table reaches the listener as its virtual
    # key, from SOURCE (xdotool's keys come through the XTest device; RECORD cannot tell)
    local name="$1" source="$2" pairs="37:A2 105:A3 50:A0 62:A1 64:A4 108:A5 133:5B 134:5C 66:14 23:09 65:20
        67:70 68:71 69:72 70:73 71:74 72:75 73:76 74:77 75:78 76:79 95:7A 96:7B
        191:7C 192:7D 193:7E 194:7F 195:80 196:81 197:82 198:83"
    for p in $pairs; do
        xdotool keydown "${p%%:*}" keyup "${p%%:*}"
    done
    xdotool keydown 38 keyup 38  # a letter: no virtual key
    wait_for_output "$name" "KEY up vk=0x00 code=38 source=$source" 10
    for p in $pairs; do
        assert_contains "$(out_file "$name")" "KEY down vk=0x${p##*:} code=${p%%:*} source=$source"
        assert_contains "$(out_file "$name")" "KEY up vk=0x${p##*:} code=${p%%:*} source=$source"
    done
}
spawn keys_xi2 "$PROBE" keys
keys_pid=$SPAWNED_PID
wait_for_output keys_xi2 READY 10
assert_contains "$(out_file keys_xi2)" "Keyboard listener: XInput2"
check_keys keys_xi2 injected
# Under a German layout Right Alt is ISO_Level3_Shift; it is still keycode 108.
setxkbmap de
xdotool keydown 108 keyup 108 keydown 38 keyup 38
sleep 0.5
[ "$(grep -c "KEY down vk=0xA5 code=108" "$(out_file keys_xi2)")" = 2 ] || fail "Right Alt lost under the de layout"
setxkbmap us
# A client holding a keyboard grab (a remote-desktop viewer) must not silence the hotkey.
spawn grabber "$OMBREL_BIN/ombrel-test-grab"
grabber=$SPAWNED_PID
wait_for_output grabber GRABBED 10
before=$(grep -c "KEY down vk=0xA5 code=108" "$(out_file keys_xi2)")
xdotool keydown 108 keyup 108
wait_for_output grabber "GRAB KEY 108" 10
sleep 0.3
[ "$(grep -c "KEY down vk=0xA5 code=108" "$(out_file keys_xi2)")" = $((before + 1)) ] ||
    fail "Right Alt not heard while another client holds a keyboard grab"
kill "$grabber"
kill "$keys_pid"

OMBREL_X11_KEYS=record spawn keys_record "$PROBE" keys
keys_pid=$SPAWNED_PID
wait_for_output keys_record READY 10
assert_contains "$(out_file keys_record)" "Keyboard listener: XRecord"
check_keys keys_record unknown
kill "$keys_pid"

# ---- push-to-talk recordings of the virtual microphone -------------------------------------
speech_wav "The quick brown fox jumps over the lazy dog, and then it runs away into the forest. One two three four five six seven." "$OUT/speech.wav"
spawn dict "$PROBE" dictate "$OUT"
dict_pid=$SPAWNED_PID
dout="$(out_file dict)"
wait_for_output dict READY 10
assert_contains "$dout" "Global keyboard hook active for: right ctrl, right alt"
assert_not_contains "$dout" "NO MICROPHONE"

# ---- the start tone reaches the default output ----------------------------------------------
spawn speaker parec --device=speaker.monitor --rate=44100 --channels=1 --format=s16le --latency-msec=10 \
    --file-format=wav "$OUT/speaker.wav"
speaker=$SPAWNED_PID
sleep 1
key_down 108; sleep 0.5; key_up 108
wait_for_output dict "DICTATION 1 " 10
sleep 1
kill -INT "$speaker"
wait_exit "$speaker" 5
peak=$(sox "$OUT/speaker.wav" -n stat 2>&1 | awk '/^Maximum amplitude/ { print $3 }')
sox "$OUT/speaker.wav" "$OUT/tone.wav" silence 1 0.01 1%
freq=$(sox "$OUT/tone.wav" -n trim 0 0.1 stat 2>&1 | awk '/^Rough/ { print $3 }')
awk -v p="$peak" -v f="$freq" 'BEGIN { exit !(p > 0.2 && p < 0.23 && f > 1150 && f < 1250) }' ||
    fail "start tone: peak $peak (expected 0.22), frequency $freq Hz (expected 1200)"

# ---- a stream that stops delivering is reset within 10 s -----------------------------------
# The session's sound server is frozen: no block arrives any more. Closing the stream waits for
# the server, so the reset's log line appears once the server runs again; had the watchdog not
# found the stall within 10 s, it would come only at its next pass, seconds later.
pulse=""
for pid in $(cat "$OMBREL_SESSION/pids"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = pulseaudio ] && pulse=$pid
done
[ -n "$pulse" ] || fail "the session's PulseAudio was not found"
key_down 108
sleep 1
kill -STOP "$pulse"
sleep 10.3
kill -CONT "$pulse"
wait_for_output dict "Recording reset (audio stalled)" 1
assert_contains "$dout" "(audio stalled, reset)"
wait_for_output dict "Audio device list refreshed" 5
key_up 108
wait_for_output dict "DICTATION 2 none" 5  # the release's dictation: the audio was thrown away

# A tone burst that starts with the key-down: the capture keeps its first 100 ms.
sox -q -n -r 44100 -c 1 "$OUT/burst.wav" synth 0.1 sine 1000 vol 0.5
key_down_with_sound 108 "$OUT/burst.wav"
sleep 1; key_up 108
wait_for_output dict "DICTATION 3 " 10
burst_rms=$(sox "$OUT/dictation-3.wav" -n trim 0 0.1 stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }')
rest_rms=$(sox "$OUT/dictation-3.wav" -n trim 0.3 stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }')
note "tone burst: RMS $burst_rms in the first 100 ms, $rest_rms after 300 ms"
awk -v b="$burst_rms" -v r="$rest_rms" 'BEGIN { exit !(b > 0.05 && r < 0.01) }' ||
    fail "the tone burst at the key-down is not in the first 100 ms of the capture (RMS $burst_rms, then $rest_rms)"

# Silence first: the idle virtual microphone.
key_down 108; sleep 1; key_up 108
wait_for_output dict "DICTATION 4 " 10
silent_rms=$(sed -n 's/^DICTATION 4 .* rms=\([0-9.]*\) .*/\1/p' "$dout")

# Speech, held for 2 s: the dictation starts 0.4 s after the release.
paplay --latency-msec=10 --device=virtmic "$OUT/speech.wav" &
speech=$!
echo $speech >>"$OMBREL_SESSION/pids"
sleep 1
key_down 108; sleep 2; key_up 108
wait_for_output dict "DICTATION 5 " 10
line="$(grep "^DICTATION 5 " "$dout")"
note "$line"
duration=$(sed -n 's/.* duration=\([0-9.]*\) .*/\1/p' <<<"$line")
samples=$(sed -n 's/.* samples=\([0-9]*\) .*/\1/p' <<<"$line")
rms=$(sed -n 's/.* rms=\([0-9.]*\) .*/\1/p' <<<"$line")
awk -v d="$duration" 'BEGIN { exit !(d >= 2.3 && d <= 2.75) }' || fail "duration $duration for a 2 s hold plus the 0.4 s gap"
awk -v n="$samples" -v d="$duration" 'BEGIN { exit !(n / 16000 >= d - 0.3 && n / 16000 <= d + 0.05) }' ||
    fail "$samples samples for $duration s"
awk -v r="$rms" -v s="$silent_rms" 'BEGIN { exit !(r > 500 && s < 50) }' || fail "speech rms $rms, silence rms $silent_rms"
assert_eq "$(soxi -r "$OUT/dictation-5.wav")/$(soxi -c "$OUT/dictation-5.wav")/$(soxi -b "$OUT/dictation-5.wav")" "16000/1/16" "WAV format"
assert_eq "$(soxi -s "$OUT/dictation-5.wav")" "$samples" "WAV sample count"
assert_contains "$dout" "Mic native rate 44100Hz — will resample to 16000Hz"
assert_contains "$dout" "Hotkey PRESSED: right alt (VK 0xA5)"
assert_contains "$dout" "Hotkey RELEASED: right alt (VK 0xA5)"
assert_contains "$dout" "Delayed release fired — starting transcription"

# ---- double-tap lock, ended by a letter ----------------------------------------------------
key_tap 108
sleep 0.1
key_tap 108
wait_for_output dict "Lock recording STARTED (double-tap)" 5
sleep 1.5
grep -q "^DICTATION 6 " "$dout" && fail "a locked recording ended by itself"
key_tap 38
wait_for_output dict "Lock recording STOPPED (any-key break)" 5
wait_for_output dict "DICTATION 6 " 5
locked_d=$(sed -n 's/^DICTATION 6 duration=\([0-9.]*\) .*/\1/p' "$dout")
awk -v d="$locked_d" 'BEGIN { exit !(d >= 1.5 && d <= 2.2) }' || fail "locked recording of $locked_d s"

kill "$dict_pid"

# ---- a lost key-up: the watchdog stops and transcribes, and the key works again ------------
spawn lost "$PROBE" dictate "$OUT/lost" --lose-key-ups
mkdir -p "$OUT/lost"
wait_for_output lost READY 10
key_down 108; sleep 1.5; key_up 108
wait_for_output lost "missed release, stopping and transcribing" 8
wait_for_output lost "DICTATION 1 " 5
key_down 108
sleep 0.3
[ "$(grep -c "Hotkey PRESSED: right alt" "$(out_file lost)")" = 2 ] || fail "the press after a lost key-up was ignored"
key_up 108

# ---- no microphone: every press says so, after one refresh and retry ------------------------
mkdir -p "$OUT/nomic"
PULSE_SERVER=unix:/nonexistent spawn nomic "$PROBE" dictate "$OUT/nomic"
wait_for_output nomic READY 10
assert_contains "$(out_file nomic)" "NO MICROPHONE"
key_down 108; sleep 0.3; key_up 108
wait_for_output nomic "(mic unavailable)" 5
assert_contains "$(out_file nomic)" "Audio device error: No default input device — refreshing device list and retrying"
assert_contains "$(out_file nomic)" "Audio device unavailable after retry: No default input device"
key_down 108; sleep 0.3; key_up 108
sleep 0.5
[ "$(grep -c "(mic unavailable)" "$(out_file nomic)")" = 2 ] || fail "the second press did not report the missing microphone"

# ---- the X server goes away: the listener says so and the program goes on -----------------
n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
spawn xvfb2 Xvfb ":$n" -screen 0 640x480x24 -nolisten tcp
xvfb2=$SPAWNED_PID
for _ in $(seq 1 50); do xdpyinfo -display ":$n" >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=":$n" spawn gone "$PROBE" keys
gone=$SPAWNED_PID
wait_for_output gone READY 10
kill "$xvfb2"
wait_for_output gone "Keyboard listener: the X server connection was lost — hotkeys are off" 10
sleep 0.5
alive "$gone" || fail "the program ended with its X server"
note "ok"
