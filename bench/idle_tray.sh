#!/usr/bin/env bash
# Start-up, idle memory and idle wake-ups of ombrel against a bare Qt tray, in the desktop
# session (Xvfb, openbox, trayer):
#   tests/desktop/session bench/idle_tray.sh [BUILD_DIR] [--seconds N ...]
# BUILD_DIR (default build/) must be configured with -DOMBREL_BUILD_BENCH=ON for bench_bare_tray.
. "$(dirname "$0")/../tests/desktop/lib.sh"
build="$(dirname "$0")/../build"
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    build="$1"
    shift
fi
exec python3 "$(dirname "$0")/idle_tray.py" --ombrel "$build/bin/ombrel" --bare "$build/bin/bench_bare_tray" "$@"
