#!/usr/bin/env bash
# Runs bench_paste_latency with a text window on each desktop: Xvfb with openbox beside the
# session's headless sway.
#   tests/desktop/sway/session bench/paste_latency.sh [BUILD_DIR]
. "$(dirname "$0")/../tests/desktop/lib.sh"
build="$(cd "${1:-$(dirname "$0")/../build}" && pwd)"  # configured with -DOMBREL_BUILD_BENCH=ON
textwin="$build/bin/ombrel-test-textwin"

exec 3>"$OMBREL_SESSION/display"
spawn xvfb Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset
exec 3>&-
for _ in $(seq 1 100); do [ -s "$OMBREL_SESSION/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$OMBREL_SESSION/display")"
spawn openbox openbox --sm-disable
for _ in $(seq 1 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done

export OMBREL_BENCH_X11_TARGET="$OMBREL_SESSION/x11.txt" OMBREL_BENCH_WAYLAND_TARGET="$OMBREL_SESSION/wayland.txt"
QT_QPA_PLATFORM=xcb spawn x11win "$textwin" "$OMBREL_BENCH_X11_TARGET"
QT_QPA_PLATFORM=wayland spawn waylandwin "$textwin" "$OMBREL_BENCH_WAYLAND_TARGET"
for _ in $(seq 1 100); do xdotool search --name "Ombrel test target" >/dev/null 2>&1 && break; sleep 0.05; done
xdotool windowactivate --sync "$(xdotool search --name "Ombrel test target" | head -n1)"
sleep 1
"$build/bin/bench_paste_latency" --benchmark_counters_tabular=true
