#!/usr/bin/env bash
# Loading a model folder, ours beside faster-whisper (CTranslate2) on the same random-weight
# float16 model at the real dimensions (tools/reference/make_whisper_bench_model.py), each load
# in a fresh process: resident memory before, at the peak and after, and the load time.
# The goals: our peak within 1.2x of our own loaded size, peak and time no worse than theirs.
# Usage: bench/compare_whisper_load.sh [base.en|small.en|medium.en ...]   (THREADS=2 REPEATS=3)
# Needs tools/reference/setup.sh and a build with the benchmarks in build/.
#
# Last results (THREADS=2, float16 files; 15-core AMD EPYC shared with other builds, so the
# load times move by a factor of two between runs while the memory figures hold; before = the
# loader that copied the whole file first):
#   model      compute  peak / after (MB): ours   before   CTranslate2 4.9.4   load (s): ours  before  CT2
#   base.en    int8                       96 / 91  339/118       287 / 179                 0.5   2.1   0.9
#   base.en    float32                   204 / 200 338/219       601 / 469                 0.5   0.8   2.0
#   small.en   int8                      266 / 258 938/291       572 / 523                 1.1   3.6   3.4
#   small.en   float32                   677 / 673 1135/675     2063 / 1470                1.5   3.0   4.7
#   medium.en  int8                      778 / 764 2930/862     1583 / 1580                5.8  19.9  24.6
#   medium.en  float32                  2161 / 2157 3615/2160   6041 / 3929               11.1  16.9  22.8
set -euo pipefail
cd "$(dirname "$0")/.."
THREADS=${THREADS:-2}
REPEATS=${REPEATS:-3}
PY=tools/reference/.venv/bin/python
BENCH=${BENCH:-build/bin/bench_whisper_load}
MODELS=${MODELS:-build/bench-models}
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(base.en medium.en)
printf '%-10s %-8s %-6s %9s %9s %9s %9s %11s\n' model compute side "before" "peak" "after" "peak/aft" "load"
for size in "${sizes[@]}"; do
  dir=$MODELS/$size
  [ -f "$dir/model.bin" ] || $PY tools/reference/make_whisper_bench_model.py "$size" "$dir" >/dev/null
  for compute in int8 float32; do
    for side in ours theirs; do
      runs=()
      for _ in $(seq "$REPEATS"); do
        if [ "$side" = ours ]; then
          runs+=("$($BENCH "$dir" "$compute" "$THREADS")")
        else
          runs+=("$(cd tools/reference && .venv/bin/python bench_whisper_load.py "../../$dir" "$compute" "$THREADS")")
        fi
      done
      python3 - "$size" "$compute" "$side" "${runs[@]}" <<'PYEOF'
import json, statistics, sys
size, compute, side, runs = sys.argv[1], sys.argv[2], sys.argv[3], [json.loads(r) for r in sys.argv[4:]]
med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
print("%-10s %-8s %-6s %7.0fMB %7.0fMB %7.0fMB %9.2f %9.0fms" % (
    size, compute, side, med["before_mb"], med["peak_mb"], med["after_mb"], med["peak_mb"] / med["after_mb"],
    med["load_ms"]))
PYEOF
    done
  done
done
