#!/usr/bin/env python3
"""Start-up time, idle resident memory and idle wake-ups of ombrel in cloud mode against a bare
Qt 6 tray program, on the same display. Run it inside the desktop session:

    tests/desktop/session bench/idle_tray.sh [BUILD_DIR]

Start-up is the time from exec to ombrel's "Listening..." line (the bare tray's "ready").
Resident memory is VmRSS after the program has settled. Wake-ups are the voluntary context
switches of all the process's threads over the idle window (/proc/PID/task/*/status).
"""
import argparse
import atexit
import http.server
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

LISTENING = "  Listening... hold your hotkey and speak."

# Every process this run starts inherits this variable, so those that leave their parent's
# session (ombrel starts its local proxy that way) are still found and stopped at the end.
RUN_MARK = f"OMBREL_BENCH_RUN={os.getpid()}-{time.time_ns()}".encode()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def marked_processes():
    """The live processes whose environment holds RUN_MARK."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if RUN_MARK in f.read().split(b"\0") and alive(entry):
                    out.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return out


def stop_marked():
    """SIGTERM to every process this run started that still lives; SIGKILL after 5 s."""
    pids = marked_processes()
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5.0
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid in pids:
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    return pids


class Program:
    def __init__(self, name, argv, ready_line):
        self.name = name
        self.argv = argv
        self.ready_line = ready_line
        self.proc = None
        self.ready_at = None
        self.lines = []
        self._ready = threading.Event()

    def start(self):
        self._ready.clear()
        self.lines = []
        started = time.monotonic()
        env = dict(os.environ)
        key, value = RUN_MARK.decode().split("=", 1)
        env[key] = value
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        threading.Thread(target=self._read, args=(started,), daemon=True).start()
        return started

    def _read(self, started):
        for line in self.proc.stdout:
            self.lines.append(line)
            if not self._ready.is_set() and line.rstrip("\n") == self.ready_line:
                self.ready_at = time.monotonic() - started
                self._ready.set()

    def wait_ready(self, timeout):
        if not self._ready.wait(timeout):
            self.stop()
            sys.exit(f"{self.name} did not print {self.ready_line!r} within {timeout}s:\n" + "".join(self.lines[-30:]))
        return self.ready_at

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def status_field(path, key):
    with open(path) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def thread_switches(pid):
    """Voluntary context switches per thread, {tid: (name, count)}."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            out[tid] = (name, status_field(f"/proc/{pid}/task/{tid}/status", "voluntary_ctxt_switches"))
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended between the listing and the read
    return out


def rss_by_mapping(pid):
    """Resident kB per mapped file ("[heap]", "[anon]" ... for the others), from /proc/PID/smaps."""
    by = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if parts and "-" in parts[0] and not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif parts and parts[0] == "Rss:":
                by[name] = by.get(name, 0) + int(parts[1])
    return by


class NoticeServer:
    """The proxy's start-up notice endpoint, answering "no notice" at once. A running proxy is the
    tray's usual state; were nothing listening at the loopback proxy_url, ombrel would start its
    own proxy and tell so in a notification, which this session, having no notification server,
    shows as a balloon drawn by ombrel itself: text rendering the bare tray never does."""

    def __init__(self):
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.startswith("/v1/banner"):
                    server.requests += 1
                    body = b"{}"
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                else:
                    body = b""
                    self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ombrel", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--starts", type=int, default=5, help="start-ups timed per program (median)")
    parser.add_argument("--settle", type=float, default=10.0, help="seconds before the idle window")
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the idle window")
    parser.add_argument("--maps", type=int, default=0, metavar="N",
                        help="also print the N mappings of ombrel that hold the most resident memory")
    args = parser.parse_args()

    home = os.environ["OMBREL_HOME"]
    notices = NoticeServer()
    with open(os.path.join(home, "config.json"), "w") as f:
        # Cloud mode, past the wizard, with a key (no alert box), its proxy answering.
        json.dump({"onboarding_completed": True, "mode": "cloud", "groq_api_key": "gsk_bench_key_0123456789",
                   "proxy_url": notices.url, "sound_on": False}, f)

    atexit.register(stop_marked)  # also when a program fails to start and the run ends early
    ombrel = Program("ombrel", [args.ombrel], LISTENING)
    bare = Program("bare tray", [args.bare], "ready")
    programs = [bare, ombrel]

    starts = {p.name: [] for p in programs}
    for _ in range(args.starts):
        for p in programs:
            p.start()
            starts[p.name].append(p.wait_ready(60))
            p.stop()
            stop_marked()  # its local proxy too: each start finds the machine as the first did

    for p in programs:
        p.start()
        p.wait_ready(60)
    try:
        time.sleep(args.settle)
        rss = {p.name: status_field(f"/proc/{p.proc.pid}/status", "VmRSS") / 1024.0 for p in programs}
        mappings = {p.name: rss_by_mapping(p.proc.pid) for p in programs}
        before = {p.name: thread_switches(p.proc.pid) for p in programs}
        time.sleep(args.seconds)
        after = {p.name: thread_switches(p.proc.pid) for p in programs}
        for p in programs:
            if p.proc.poll() is not None:
                sys.exit(f"{p.name} ended during the idle window:\n" + "".join(p.lines[-30:]))
    finally:
        for p in programs:
            p.stop()
        left = stop_marked()
        if marked_processes():
            sys.exit(f"processes of this run outlived SIGKILL: {marked_processes()}")

    wakes = {}
    per_thread = {}
    for name in before:
        total = 0
        rows = []
        for tid, (comm, count) in after[name].items():
            delta = count - before[name].get(tid, (comm, 0))[1]
            total += delta
            rows.append((delta, comm))
        wakes[name] = total
        per_thread[name] = sorted(rows, reverse=True)

    b, o = "bare tray", "ombrel"
    start_b, start_o = statistics.median(starts[b]), statistics.median(starts[o])
    per_5s = wakes[o] / (args.seconds / 5.0)
    print(f"{'':24}{'bare tray':>12}{'ombrel':>12}{'ratio':>9}  goal")
    print(f"{'start-up (ms, median)':24}{start_b * 1000:12.0f}{start_o * 1000:12.0f}{start_o / start_b:9.2f}  <= 1.5")
    print(f"{'idle RSS (MB)':24}{rss[b]:12.1f}{rss[o]:12.1f}{rss[o] / rss[b]:9.2f}  <= 1.5")
    print(f"{'wake-ups in %.0f s' % args.seconds:24}{wakes[b]:12d}{wakes[o]:12d}{'':9}  ombrel <= 1 per 5 s "
          f"(now {per_5s:.2f} per 5 s)")
    if left:
        print(f"stopped {len(left)} process(es) the programs had left running: {left}")
    print(f"start-up notice requests answered: {notices.requests}")
    print("start-ups (ms): " + "; ".join(f"{n}: " + ", ".join(f"{s * 1000:.0f}" for s in v) for n, v in starts.items()))
    for name in (o, b):
        libraries = sum(1 for m in mappings[name] if ".so" in os.path.basename(m))
        print(f"{name}: {libraries} shared libraries mapped")
    if args.maps:
        print(f"ombrel's {args.maps} largest mappings (resident kB):")
        for m, kb in sorted(mappings[o].items(), key=lambda kv: -kv[1])[:args.maps]:
            print(f"{kb:8d}  {m}")
    for name in (o, b):
        busy = [f"{comm} {delta}" for delta, comm in per_thread[name] if delta > 0]
        print(f"{name} wake-ups by thread: " + (", ".join(busy) if busy else "none"))


if __name__ == "__main__":
    main()
