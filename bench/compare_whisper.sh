#!/usr/bin/env bash
# Our engine beside faster-whisper (CTranslate2) on the same random-weight model folder at the
# real dimensions of small.en and medium.en: same audio, same thread count, same number of
# decoded tokens. Prints our time over theirs (goal: <= 1.0) and the resident memory of each.
# Usage: bench/compare_whisper.sh [small.en|medium.en ...]   (THREADS=2 TOKENS=100 REPEATS=3)
# Needs tools/reference/setup.sh and a build with -DOMBREL_BUILD_BENCH=ON in build/.
#
# Last results (ours vs faster-whisper 1.2.1 / CTranslate2 4.9.4, `taskset -c 6,7`, THREADS=2,
# 100 tokens, AMD EPYC with AVX-512 and VNNI; other jobs ran on the machine's other cores, so
# times move by 10-20 % between runs while the ratios hold):
#   small.en   int8     encode 1754 / 2354 ms (0.75)   decode 1802 / 3280 ms (0.55)   RSS 291 / 556 MB
#   small.en   float32  encode 2479 / 3254 ms (0.76)   decode 2211 / 3849 ms (0.57)   RSS 675 / 996 MB
#   medium.en  int8     encode 5471 / 7326 ms (0.75)   decode 4104 / 12721 ms (0.32)  RSS 862 / 1663 MB
#   medium.en  float32  encode 8697 / 10859 ms (0.80)  decode 6524 / 9257 ms (0.70)   RSS 2161 / 2989 MB
set -euo pipefail
cd "$(dirname "$0")/.."
THREADS=${THREADS:-2}
TOKENS=${TOKENS:-100}
REPEATS=${REPEATS:-3}
PY=tools/reference/.venv/bin/python
BENCH=${BENCH:-build/bin/bench_whisper_engine}
MODELS=${MODELS:-build/bench-models}
sizes=("$@")
[ ${#sizes[@]} -eq 0 ] && sizes=(small.en medium.en)
grep -q -o -m1 'avx512_vnni\|avx_vnni' /proc/cpuinfo && vnni=yes || vnni=no
echo "threads $THREADS, tokens $TOKENS, CPU VNNI: $vnni"
printf '%-10s %-8s %12s %12s %8s %12s %12s %8s %10s %10s\n' model compute "enc ours" "enc theirs" ratio "dec ours" "dec theirs" ratio "rss ours" "rss theirs"
for size in "${sizes[@]}"; do
  dir=$MODELS/$size
  [ -f "$dir/model.bin" ] || $PY tools/reference/make_whisper_bench_model.py "$size" "$dir" >/dev/null
  for compute in int8 float32; do
    theirs=$($PY tools/reference/bench_faster_whisper.py "$dir" "$compute" "$THREADS" "$TOKENS" "$REPEATS")
    ours=$(OMBREL_BENCH_WHISPER_MODEL=$dir OMBREL_BENCH_COMPUTE=$compute OMBREL_BENCH_THREADS=$THREADS \
      OMBREL_BENCH_TOKENS=$TOKENS $BENCH --benchmark_repetitions=$REPEATS --benchmark_report_aggregates_only=true \
      --benchmark_format=json 2>/dev/null)
    python3 - "$size" "$compute" "$theirs" "$ours" <<'PYEOF'
import json, sys
size, compute, theirs, ours = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
med = {b["run_name"].split("/")[0]: b for b in ours["benchmarks"] if b.get("aggregate_name") == "median"}
enc = med["BM_WhisperEncode"]["real_time"]
dec = med["BM_WhisperDecode"]["real_time"]
rss = med["BM_WhisperEncode"]["rss_mb"]
print("%-10s %-8s %10.0fms %10.0fms %8.2f %10.0fms %10.0fms %8.2f %8.0fMB %8.0fMB" % (
    size, compute, enc, theirs["encode_ms"], enc / theirs["encode_ms"], dec, theirs["decode_ms"],
    dec / theirs["decode_ms"], rss, theirs["rss_mb"]))
PYEOF
  done
done
