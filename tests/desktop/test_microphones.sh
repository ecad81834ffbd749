#!/usr/bin/env bash
# Choosing the microphone: the sound server's sources are listed by their stable names (the
# monitors of outputs left out), and a recording from a named source hears that source, not the
# default one; a name that is gone records from the default.
. "$(dirname "$0")/lib.sh"

PROBE="$OMBREL_BIN/capture_probe"
[ -x "$PROBE" ] || fail "capture_probe not built"
OUT="$OMBREL_SESSION/microphones"
mkdir -p "$OUT"

# A second microphone, fed a loud tone; the session's default one hears the feeder's silence.
second_microphone 30

"$PROBE" mics >"$OUT/mics.txt" 2>&1 || fail "listing the microphones failed: $(cat "$OUT/mics.txt")"
assert_contains "$OUT/mics.txt" "END"
grep -q '^MIC vmic|[0-9]*|VirtualMicrophone$' "$OUT/mics.txt" || fail "vmic not listed: $(cat "$OUT/mics.txt")"
grep -q '^MIC vmic2|[0-9]*|SecondMicrophone$' "$OUT/mics.txt" || fail "vmic2 not listed: $(cat "$OUT/mics.txt")"
assert_not_contains "$OUT/mics.txt" ".monitor"

rms_of() {  # DEVICE: the RMS of a recording from DEVICE (long enough for a monitor source's first
    # blocks, which a null sink hands out late)
    "$PROBE" record "$1" 2.5 >"$OUT/record.txt" 2>&1 || fail "recording from '$1' failed: $(cat "$OUT/record.txt")"
    sed -n 's/^RECORDED samples=[0-9]* rms=\([0-9]*\).*/\1/p' "$OUT/record.txt"
}
second=$(rms_of vmic2)
[ "${second:-0}" -gt 3000 ] || fail "the second microphone's tone was not recorded (rms ${second:-none})"
for device in vmic "" unplugged-mic; do
    rms=$(rms_of "$device")
    [ -n "$rms" ] && [ "$rms" -lt 300 ] || fail "recording from '$device' did not hear the default microphone (rms ${rms:-none})"
done
note "microphones: vmic2 rms $second, default and vmic silent"
