#!/usr/bin/env python3
"""The faster-whisper/CTranslate2 side of bench/compare_whisper.sh: loads MODEL_DIR with the
given compute type and thread count, then times one 30-second encoder pass and the decoding of
TOKENS tokens (end of text suppressed), on the same audio and prompt as bench_whisper_engine.
Prints one JSON object: resident memory after load and the median times in milliseconds.

Usage: bench_faster_whisper.py MODEL_DIR int8|float32 THREADS TOKENS REPEATS
"""
import json
import statistics
import sys
import time

import numpy as np
import ctranslate2
from faster_whisper.feature_extractor import FeatureExtractor
from proc_status import rss_mb


def main():
    model_dir, compute, threads, tokens, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    before = rss_mb()
    model = ctranslate2.models.Whisper(model_dir, device="cpu", compute_type=compute, intra_threads=threads)
    loaded = rss_mb()
    t = np.arange(16000 * 5) / 16000.0
    audio = (0.3 * np.sin(2 * np.pi * 220 * t)).astype(np.float32)  # same as bench_whisper_engine
    feats = FeatureExtractor()(audio)[:, :-1]
    window = np.zeros((80, 3000), dtype=np.float32)
    window[:, : feats.shape[1]] = feats
    sv = ctranslate2.StorageView.from_array(window[None])
    vocab = model.is_multilingual
    del vocab
    sot, notimestamps, eot = 50257, 50362, 50256
    encode_ms, decode_ms = [], []
    enc = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        enc = model.encode(sv, to_cpu=True)
        encode_ms.append((time.perf_counter() - t0) * 1000)
    for _ in range(repeats):
        t0 = time.perf_counter()
        r = model.generate(enc, [[sot, notimestamps]], beam_size=1, max_length=2 * tokens,
                           suppress_tokens=[eot], suppress_blank=False)[0]
        decode_ms.append((time.perf_counter() - t0) * 1000)
        assert len(r.sequences_ids[0]) == tokens, len(r.sequences_ids[0])
    print(json.dumps({"rss_mb": loaded, "rss_model_mb": loaded - before,
                      "encode_ms": statistics.median(encode_ms), "decode_ms": statistics.median(decode_ms)}))


if __name__ == "__main__":
    main()
