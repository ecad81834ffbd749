#!/usr/bin/env bash
# Runs bench_capture_latency in the desktop test session (Xvfb and the virtual microphone):
#   tests/desktop/session bench/capture_latency.sh [BUILD_DIR]
. "$(dirname "$0")/../tests/desktop/lib.sh"
build="${1:-$(dirname "$0")/../build}"  # configured with -DOMBREL_BUILD_BENCH=ON
# A low-latency stream of silence keeps the null sink behind the virtual microphone from
# rendering in multi-second chunks (see tests/desktop/test_capture.sh).
spawn keepalive sh -c 'exec pacat -p --latency-msec=10 --device=virtmic --raw --format=s16le --rate=44100 --channels=2 </dev/zero'
sleep 1
"$build/bin/bench_capture_latency" --benchmark_counters_tabular=true
