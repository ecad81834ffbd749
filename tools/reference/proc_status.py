"""Reads of this process's /proc status, shared by the benchmark scripts."""


def rss_mb():
    """Resident memory of this process in megabytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0
