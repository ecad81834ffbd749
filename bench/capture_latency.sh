#!/usr/bin/env bash
# Runs bench_capture_latency in the desktop test session (Xvfb and the virtual microphone):
#   tests/desktop/session bench/capture_latency.sh [BUILD_DIR]
. "$(dirname "$0")/../tests/desktop/lib.sh"
build="${1:-$(dirname "$0")/../build}"  # configured with -DOMBREL_BUILD_BENCH=ON
"$build/bin/bench_capture_latency" --benchmark_counters_tabular=true
