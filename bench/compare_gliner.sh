#!/usr/bin/env bash
# Our GLiNER engine beside the reference Python `gliner` package on the same random-weight model
# at the real dimensions of gliner_multi-v2.1 (tools/reference/make_bench_model.py), the same
# texts and labels and the same thread count. Prints one prediction's median time for the 60- and
# 400-word dictations, our time over theirs (goal: <= 0.5, and under 150 ms for 60 words) and
# the resident memory of each with the model loaded.
# Usage: taskset -c CPUS bench/compare_gliner.sh      (THREADS=2 REPEATS=5; run on idle cores)
# Needs tools/reference/.venv (pip install -r tools/reference/requirements.txt) and a build with
# -DOMBREL_BUILD_BENCH=ON in build/. Our 400-word run predicts two overlapping chunks of at most
# 384 words, where the reference drops the words past 384 and makes one pass.
set -euo pipefail
cd "$(dirname "$0")/.."
THREADS=${THREADS:-2}
REPEATS=${REPEATS:-5}
PY=tools/reference/.venv/bin/python
BENCH=${BENCH:-build/bin/bench_gliner_predict}
MODEL=${MODEL:-build/gliner-bench-model}
[ -f "$MODEL/model.safetensors" ] || $PY tools/reference/make_bench_model.py "$MODEL" >/dev/null
theirs=$($PY tools/reference/bench_gliner.py "$MODEL" "$THREADS" "$REPEATS" 2>/dev/null)
ours=$(OMBREL_GLINER_BENCH_MODEL=$MODEL OMBREL_BENCH_THREADS=$THREADS $BENCH --benchmark_filter=_blas --benchmark_repetitions="$REPEATS" \
  --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null)
python3 - "$theirs" "$ours" <<'PYEOF'
import json, sys
theirs, ours = json.loads(sys.argv[1]), json.loads(sys.argv[2])
med = {b["run_name"].split("/")[1]: b for b in ours["benchmarks"] if b.get("aggregate_name") == "median"}
print("threads %d, torch %s" % (theirs["threads"], theirs["torch"]))
print("%-9s %10s %12s %8s" % ("text", "ours", "python", "ratio"))
for key in ("words60", "words400"):
    o = med[key + "_blas"]["real_time"]
    p = theirs[key + "_ms"]
    print("%-9s %8.0fms %10.0fms %8.2f" % (key, o, p, o / p))
print("resident memory with the model loaded: ours %.0f MB, python %.0f MB" % (
    med["words60_blas"]["rss_MB"], theirs["rss_mb"]))
PYEOF
