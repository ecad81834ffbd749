#!/usr/bin/env bash
# One private dictation on this machine (recognition + redaction) through our program's own
# code path (bench/private_dictation.cpp) beside a plain Python script doing the same with
# faster-whisper and gliner (tools/reference/bench_private_dictation.py), on the same models and
# clips, neither side given a thread count. Prints both median times and our time over theirs
# (goal: <= 0.5), and the words and entities each side found.
# Usage: taskset -c 0,1 bench/compare_private.sh          (REPEATS=5 SIZE=base.en COMPUTE=int8)
# The models are the bench models of tools/reference (random weights at the real shapes: real
# weights cannot be fetched here), so the transcripts are noise and both sides decode what
# their own model run gives; the clips are espeak-ng speech cut to 5 and 20 seconds.
# Needs tools/reference/.venv (setup.sh and requirements.txt), espeak-ng, and a build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
REPEATS=${REPEATS:-5}
SIZE=${SIZE:-base.en}
COMPUTE=${COMPUTE:-int8}
PY=tools/reference/.venv/bin/python
BENCH=${BENCH:-build/bin/bench_private_dictation}
WORK=${WORK:-build/private-bench}
mkdir -p "$WORK/models/whisper" "$WORK/clips"
[ -f "$WORK/models/whisper/$SIZE/model.bin" ] ||
  $PY tools/reference/make_whisper_bench_model.py "$SIZE" "$WORK/models/whisper/$SIZE" >/dev/null
GLINER=${GLINER:-build/gliner-bench-model}
[ -f "$GLINER/model.safetensors" ] || $PY tools/reference/make_bench_model.py "$GLINER" >/dev/null
ln -sfn "$(realpath "$GLINER")" "$WORK/models/gliner"
for seconds in 5 20; do
  clip=$WORK/clips/clip$seconds.wav
  [ -f "$clip" ] && continue
  espeak-ng -s 150 -w "$WORK/clips/speech.wav" "The patient John Smith came in today with chest pain that started \
three days ago. He was seen by Doctor Sarah Nguyen at the Royal Melbourne Hospital on the fourth of March. \
Please call him back on 0412 555 019 or send an email to john dot smith at example dot com. \
He is taking metformin twice a day, and the follow up appointment is booked for next Tuesday at ten thirty."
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
done
theirs=$($PY tools/reference/bench_private_dictation.py "$WORK/models" "$SIZE" "$COMPUTE" "$REPEATS" \
  "$WORK/clips/clip5.wav" "$WORK/clips/clip20.wav" 2>/dev/null)
ours=$(OMBREL_BENCH_MODELS=$WORK/models OMBREL_BENCH_WHISPER_SIZE=$SIZE OMBREL_BENCH_AUDIO_DIR=$WORK/clips \
  OMBREL_BENCH_COMPUTE=$([ "$COMPUTE" = int8 ] && echo auto || echo "$COMPUTE") $BENCH \
  --benchmark_repetitions="$REPEATS" --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null)
python3 - "$theirs" "$ours" <<'PYEOF'
import json, sys
theirs, ours = json.loads(sys.argv[1]), json.loads(sys.argv[2])
med = {b["run_name"].split("/")[1]: b for b in ours["benchmarks"] if b.get("aggregate_name") == "median"}
print("%-6s %10s %10s %7s %14s %14s" % ("clip", "ours", "python", "ratio", "words o/p", "entities o/p"))
for s in ("5", "20"):
    o, p = med[s], theirs["clip" + s]
    print("%-6s %8.0fms %8.0fms %7.2f %9d/%-4d %9d/%-4d" % (s + " s", o["real_time"], p["ms"],
          o["real_time"] / p["ms"], o["words"], p["words"], o["placeholders"], p["entities"]))
print("our engines' CPUs: %d" % med["5"]["cpus"])
PYEOF
