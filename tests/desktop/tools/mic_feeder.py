#!/usr/bin/env python3
"""The desktop session's microphone: feeds the sink behind the virtual microphone the way a sound
card delivers, 10 ms at a time on the clock, through a low-latency playback stream, so that a new
recording stream gets its first block within a few milliseconds, as on a user's desktop. It plays
silence unless told otherwise on its control FIFO, one command a line:

  play FILE           FILE (raw s16le, 44.1 kHz, stereo) from the next 10 ms step
  keydown CODE FILE   presses the X key CODE and starts FILE in the same step

  mic_feeder.py CONTROL_FIFO SINK
"""
import array
import fcntl
import os
import subprocess
import sys
import time

RATE = 44100
STEP_FRAMES = RATE // 100  # 10 ms
STEP_BYTES = STEP_FRAMES * 4  # s16le stereo


def waiting(fd):
    """Bytes in the pipe that the player has not read yet."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, 0x541B, count)  # FIONREAD
    return count[0]


def main():
    fifo, sink = sys.argv[1], sys.argv[2]
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    # Read-write, so that the FIFO never reads as ended when a writer closes it.
    control = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
    player = subprocess.Popen(
        ["pacat", "-p", "--latency-msec=10", f"--device={sink}", "--raw", "--format=s16le",
         f"--rate={RATE}", "--channels=2"],
        stdin=subprocess.PIPE)
    # What waits in the pipe is late by its length: keep the pipe one page long, and write a step
    # only when the player has taken the one before; a step of silence it did not take is dropped.
    fcntl.fcntl(player.stdin.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    silence = bytes(STEP_BYTES)
    pending = b""
    queue = []
    playing = memoryview(b"")
    start = time.monotonic()
    step = 0
    while player.poll() is None:
        try:
            pending += os.read(control, 4096)
        except BlockingIOError:
            pass
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            words = line.decode().split()
            if len(words) == 2 and words[0] == "play":
                queue.append((None, words[1]))
            elif len(words) == 3 and words[0] == "keydown":
                queue.append((words[1], words[2]))
        if not playing and queue:
            key, path = queue.pop(0)
            with open(path, "rb") as f:
                playing = memoryview(f.read())
            if key is not None:
                subprocess.run(["xdotool", "keydown", key], check=False)
        if waiting(player.stdin.fileno()) < STEP_BYTES:
            chunk = bytes(playing[:STEP_BYTES])
            playing = playing[STEP_BYTES:]
            player.stdin.write(chunk + silence[len(chunk):])
            player.stdin.flush()
        step += 1
        # The schedule is absolute: no drift, and a late step is caught up at once.
        delay = start + step * 0.01 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    return player.returncode or 0


if __name__ == "__main__":
    sys.exit(main())
