#!/usr/bin/env python3
"""The faster-whisper side of bench/compare_whisper_load.sh: loads MODEL_DIR once with the given
compute type through the CTranslate2 model faster-whisper's WhisperModel creates (its tokenizer
is left out: the bench folders have none), and prints one JSON object: resident memory before,
at the peak of and after the load (MB), and the load time (ms).

Usage: bench_whisper_load.py MODEL_DIR int8|float32 THREADS
"""
import json
import sys
import time

import ctranslate2
from proc_status import peak_mb, rss_mb


def main():
    model_dir, compute, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    before = rss_mb()
    t0 = time.perf_counter()
    model = ctranslate2.models.Whisper(model_dir, device="cpu", compute_type=compute, intra_threads=threads)
    load_ms = (time.perf_counter() - t0) * 1000
    print(json.dumps({"before_mb": before, "peak_mb": peak_mb(), "after_mb": rss_mb(), "load_ms": load_ms}))
    del model


if __name__ == "__main__":
    main()
