"""Reads of this process's /proc status, shared by the benchmark scripts."""


def status_mb(field):
    """A memory field of this process's /proc status (VmRSS:, VmHWM: ...) in megabytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024.0
    return 0.0


def rss_mb():
    """Resident memory of this process in megabytes."""
    return status_mb("VmRSS:")


def peak_mb():
    """The most resident memory this process has held, in megabytes."""
    return status_mb("VmHWM:")
