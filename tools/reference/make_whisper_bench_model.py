#!/usr/bin/env python3
"""Writes a random-weight Whisper model folder at the real dimensions of base.en, small.en or medium.en
(float16 weights, like the published conversions) for bench/compare_whisper.sh.

Usage: make_whisper_bench_model.py base.en|small.en|medium.en OUT_DIR
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import make_whisper_fixtures as fx  # noqa: E402

DIMS = {"base.en": (512, 8, 6), "small.en": (768, 12, 12), "medium.en": (1024, 16, 24)}


def main():
    size, out = sys.argv[1], sys.argv[2]
    d, heads, layers = DIMS[size]
    text = ["tok%d" % i for i in range(50256)]
    _, specials = fx.whisper_tokens([], False)
    tokens = text + specials
    rng = np.random.default_rng(1)
    spec = fx.random_spec(rng, d, heads, layers, layers, 80, len(tokens))
    spec.register_vocabulary(tokens)
    spec.config.suppress_ids = []
    spec.config.suppress_ids_begin = [220, tokens.index("<|endoftext|>")]
    spec.config.lang_ids = [tokens.index("<|%s|>" % c) for c in list(fx._LANGUAGE_CODES)[:99]]
    spec.config.alignment_heads = [[layers - 1, 0]]
    spec.validate()
    spec.optimize(quantization="float16")
    os.makedirs(out, exist_ok=True)
    spec.save(out)
    print("wrote", out)


if __name__ == "__main__":
    main()
