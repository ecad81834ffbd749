# Sourced by the desktop sessions. Programs may leave the session's process tree (ombrel starts
# its local proxy in a session of its own so that it outlives the tray), but they keep the
# environment they inherited, and with it OMBREL_SESSION, which names this session's own folder.

# The live processes whose environment holds OMBREL_SESSION=<the session folder>, other than this
# shell, its subshell running this, its parent (dbus-run-session) and the parent's other child (the bus).
session_leftovers() {
    local mark="OMBREL_SESSION=$OMBREL_SESSION" file pid state ppid rest
    for file in $(grep -lzxF -- "$mark" /proc/[0-9]*/environ 2>/dev/null); do
        pid="${file#/proc/}"
        pid="${pid%/environ}"
        [ "$pid" = "$$" ] || [ "$pid" = "$PPID" ] || [ "$pid" = "$BASHPID" ] && continue
        # /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold spaces.
        read -r rest 2>/dev/null <"/proc/$pid/stat" || continue
        rest="${rest##*) }"
        read -r state ppid _ <<<"$rest"
        [ "$state" = Z ] || [ "$ppid" = "$PPID" ] && continue
        echo "$pid"
    done
}

# SIGTERM to what the test left running, SIGKILL to what still runs 2 s later; says what it stopped.
stop_session_leftovers() {
    local pids pid
    pids="$(session_leftovers)"
    [ -n "$pids" ] || return 0
    echo "session: stopping what the test left running: $(for pid in $pids; do
        printf '%s(%s) ' "$pid" "$(cat "/proc/$pid/comm" 2>/dev/null)"
    done)" >&2
    for pid in $pids; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for _ in $(seq 1 40); do
        [ -n "$(session_leftovers)" ] || return 0
        sleep 0.05
    done
    for pid in $(session_leftovers); do
        kill -KILL "$pid" 2>/dev/null || true
    done
}
