#!/usr/bin/env bash
# Runs bench_capture_latency in the desktop test session (Xvfb and the virtual microphone), with
# bench_bare_capture recording the same key presses beside it:
#   tests/desktop/session bench/capture_latency.sh [BUILD_DIR]
#   OMBREL_SOUND_SERVER=pipewire tests/desktop/session bench/capture_latency.sh [BUILD_DIR]
. "$(dirname "$0")/../tests/desktop/lib.sh"
build="${1:-$(dirname "$0")/../build}"  # configured with -DOMBREL_BUILD_BENCH=ON
export OMBREL_BENCH_BARE_PREFIX="$OMBREL_SESSION/bare" OMBREL_BENCH_BARE_OUT="$(out_file bare)"
spawn bare "$build/bin/bench_bare_capture" "$OMBREL_BENCH_BARE_PREFIX"
wait_for_output bare READY 10
pactl info | sed -n 's/^Server Name: /sound server: /p'
"$build/bin/bench_capture_latency" --benchmark_counters_tabular=true
