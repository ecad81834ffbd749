#!/usr/bin/env bash
# One private dictation on this machine (recognition + redaction) through our program's own
# code path (bench/private_dictation.cpp) beside a plain Python script doing the same with
# faster-whisper and gliner (tools/reference/bench_private_dictation.py), on the same models and
# clips, neither side given a thread count. Prints the median time of the dictation and of the
# recognition alone on each side, with the spread (min-max) of the runs, and our time over
# theirs (goal for the dictation: <= 0.5).
# Usage: taskset -c 13,14 bench/compare_private.sh          (REPEATS=7 SIZE=base.en COMPUTE=int8)
# "ents o/p": our placeholders (one per distinct redacted text, regular expressions included)
# beside the spans gliner returns, so the two need not be equal.
#
# Last results (REPEATS=5, `taskset -c 13,14` on an Intel Xeon at 2.0 GHz with AVX-512 but no
# VNNI, cores shared with other builds, so only ~1.1 of the 2 CPUs were ours; int8; ms):
#   clip  dictation ours / python   ratio   recognition ours / python   ratio
#   5 s        4280 / 4828           0.89         4011 / 3740            1.07
#   20 s       6905 / 9016           0.77         6085 / 6007            1.01
# The Whisper model is the bench model of tools/reference (random weights at the real shapes:
# real weights cannot be fetched here) with its decoder scripted to say the first words of the
# clip's text, 3 per second of clip, whatever the audio, so that both engines decode once per
# window at temperature 0 with the program's own options (faster-whisper's defaults), must give
# the same transcript, and redaction sees real words; the script stops if the transcripts
# differ or faster-whisper fell back to a higher temperature. The clips are espeak-ng speech of
# that text cut to 5 and 20 seconds.
# Needs tools/reference/.venv (setup.sh and requirements.txt; PY= another interpreter),
# espeak-ng, and a build with the benchmarks in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
REPEATS=${REPEATS:-7}
SIZE=${SIZE:-base.en}
COMPUTE=${COMPUTE:-int8}
PY=${PY:-tools/reference/.venv/bin/python}
BENCH=${BENCH:-build/bin/bench_private_dictation}
WORK=${WORK:-build/private-bench}
GLINER=${GLINER:-build/gliner-bench-model}
mkdir -p "$WORK/clips"
[ -f "$GLINER/model.safetensors" ] || $PY tools/reference/make_bench_model.py "$GLINER" >/dev/null
printf '%-5s %-18s %-18s %6s   %-18s %-18s %6s %11s %9s\n' clip "dictation ours" "python" ratio \
  "recognition ours" "python" ratio "words o/p" "ents o/p"
SPEECH="The patient John Smith came in today with chest pain that started three days ago. He was seen by \
Doctor Sarah Nguyen at the Royal Melbourne Hospital on the fourth of March. Please call him back on 0412 555 019 \
or send an email to john dot smith at example dot com. He is taking metformin twice a day, and the follow up \
appointment is booked for next Tuesday at ten thirty."
for seconds in 5 20; do
  clip=$WORK/clips/clip$seconds.wav
  if [ ! -f "$clip" ]; then
    espeak-ng -s 150 -w "$WORK/clips/speech.wav" "$SPEECH"
    $PY - "$WORK/clips/speech.wav" "$clip" "$seconds" <<'PYEOF'
import sys, wave
import numpy as np
src, dst, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
with wave.open(src) as w:
    rate, data = w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
n = int(rate * seconds)
data = np.tile(data, n // len(data) + 1)[:n]  # repeated to the length, pauses and all
with wave.open(dst, "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate); w.writeframes(data.astype("<i2").tobytes())
PYEOF
  fi
  words=$((3 * seconds))
  models=$WORK/models-$SIZE-$words
  mkdir -p "$models/whisper"
  [ -f "$models/whisper/$SIZE/model.bin" ] || $PY tools/reference/make_whisper_bench_model.py "$SIZE" \
    "$models/whisper/$SIZE" "$(tr ' ' '\n' <<<"$SPEECH" | head -n "$words" | tr '\n' ' ')" >/dev/null
  ln -sfn "$(realpath "$GLINER")" "$models/gliner"
  theirs=$($PY tools/reference/bench_private_dictation.py "$models" "$SIZE" "$COMPUTE" "$REPEATS" "$clip" 2>/dev/null)
  ours=$(OMBREL_BENCH_MODELS=$models OMBREL_BENCH_WHISPER_SIZE=$SIZE OMBREL_BENCH_AUDIO_DIR=$WORK/clips \
    OMBREL_BENCH_COMPUTE=$([ "$COMPUTE" = int8 ] && echo auto || echo "$COMPUTE") \
    OMBREL_BENCH_TRANSCRIPT=$WORK/ours$seconds.txt $BENCH --benchmark_filter="/$seconds/" \
    --benchmark_repetitions="$REPEATS" --benchmark_format=json 2>/dev/null)
  python3 - "$seconds" "$theirs" "$ours" "$WORK/ours$seconds.txt" <<'PYEOF'
import json, statistics, sys
seconds, theirs, ours = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
runs = {}
for b in ours["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"].split("/")[0], []).append(b)
def spread(ms, lo, hi):
    return "%5.0f (%.0f-%.0f)" % (ms, lo, hi)
cells, ratios = [], []
for name, key in (("BM_PrivateDictation", "dictation"), ("BM_PrivateRecognition", "recognition")):
    times = [b["real_time"] for b in runs[name]]
    o, p = statistics.median(times), theirs[key]
    cells += [spread(o, min(times), max(times)), spread(p["ms"], p["min_ms"], p["max_ms"]), "%6.2f" % (o / p["ms"])]
dictation = runs["BM_PrivateDictation"][0]
print("%-5s %-18s %-18s %s   %-18s %-18s %s %5d/%-5d %4d/%-4d" % (
    seconds + " s", *cells, dictation["words"], theirs["words"], dictation["placeholders"], theirs["entities"]))
with open(sys.argv[4], encoding="utf-8") as f:
    text = f.read()
if text != theirs["text"] or theirs["temperatures"] != [0.0]:
    sys.exit("the engines decoded differently: temperatures %s\n ours:   %r\n theirs: %r" % (
        theirs["temperatures"], text, theirs["text"]))
print("      same transcript, temperature 0 only; our engines' CPUs: %d" % dictation["cpus"])
PYEOF
done
