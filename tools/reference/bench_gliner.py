#!/usr/bin/env python3
"""The Python side of bench/compare_gliner.sh: loads the model folder written by
make_bench_model.py with the reference `gliner` package on THREADS torch threads and times one
predict_entities call on each of its dictations (texts.json, threshold 0.5) after a warm-up.
Prints one JSON object: the median milliseconds per text and the resident memory with the model
loaded and used.

Usage: bench_gliner.py MODEL_DIR THREADS REPEATS
"""
import json
import os
import statistics
import sys
import time
from pathlib import Path

import torch

from gliner import GLiNER
from proc_status import rss_mb

TEXTS = ("words60", "words400")


def time_predictions(model, texts, repeats):
    """Median seconds of one predict_entities call per text, after one warm-up call."""
    out = {}
    for key in TEXTS:
        model.predict_entities(texts[key], texts["labels"], threshold=0.5)
        runs = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            model.predict_entities(texts[key], texts["labels"], threshold=0.5)
            runs.append(time.perf_counter() - t0)
        out[key] = statistics.median(runs)
    return out


def main():
    folder, threads, repeats = Path(sys.argv[1]).resolve(), int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(threads)
    texts = json.loads((folder / "texts.json").read_text())
    os.chdir(folder)  # its gliner_config.json names the backbone as "."
    model = GLiNER.from_pretrained(str(folder), local_files_only=True)
    model.eval()
    seconds = time_predictions(model, texts, repeats)
    result = {key + "_ms": s * 1000.0 for key, s in seconds.items()}
    result.update({"rss_mb": rss_mb(), "torch": torch.__version__, "threads": threads})
    print(json.dumps(result))


if __name__ == "__main__":
    main()
