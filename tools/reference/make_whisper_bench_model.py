#!/usr/bin/env python3
"""Writes a random-weight Whisper model folder at the real dimensions of base.en, small.en or
medium.en (float16 weights, like the published conversions) for bench/compare_whisper.sh and
bench/compare_private.sh. Its text tokens are words with a leading space, so transcripts split
into words, and its tokenizer.json lets faster-whisper load it without the network.

With TRANSCRIPT, the decoder is scripted: whatever the audio, greedy decoding from
<|startoftranscript|> gives <|0.00|>, then one token per word of TRANSCRIPT (each word becomes a
token of the vocabulary), then <|endoftext|>, each with a probability close to 1, so that
transcription takes one decode per 30-second window at temperature 0 on both engines (random
weights alone decode below the log-probability threshold, and the fallback's sampling makes the
two engines do different amounts of work), and what follows recognition sees real words.

Usage: make_whisper_bench_model.py base.en|small.en|medium.en OUT_DIR [TRANSCRIPT]
"""
import os
import sys

import numpy as np
from tokenizers import pre_tokenizers

sys.path.insert(0, os.path.dirname(__file__))
import make_whisper_fixtures as fx  # noqa: E402

DIMS = {"base.en": (512, 8, 6), "small.en": (768, 12, 12), "medium.en": (1024, 16, 24)}


def script(spec, rng, tokens, transcript):
    """Makes each decoder position predict one chosen token: the position encoding of position p
    becomes a multiple of the embedding of the token wanted after it, and the layers' outputs
    shrink so that the residual stream keeps that direction (the output projection is tied to
    the embeddings). The layers still run at full size, so the work per token is unchanged."""
    dec = spec.decoder
    for layer in dec.layer:
        for lin in (layer.self_attention.linear[1], layer.attention.linear[2], layer.ffn.linear_1):
            lin.weight = lin.weight * 0.05
            lin.bias = lin.bias * 0.05
    emb = dec.embeddings.weight
    positions = dec.position_encodings.encodings.shape[0]
    # Positions past the end of text predict random words (a decode that suppresses the end of
    # text, as bench/compare_whisper.sh runs, goes on through them).
    wanted = rng.choice(np.arange(256, tokens.index("<|endoftext|>")), size=positions, replace=False)
    wanted[0] = tokens.index("<|0.00|>")
    wanted[1:len(transcript) + 1] = [tokens.index(w) for w in transcript]
    wanted[len(transcript) + 1] = tokens.index("<|endoftext|>")
    dec.position_encodings.encodings = (20.0 * emb[wanted]).astype(np.float32)


def main():
    size, out = sys.argv[1], sys.argv[2]
    transcript = ["\u0120" + w for w in sys.argv[3].split()] if len(sys.argv) > 3 else None
    d, heads, layers = DIMS[size]
    # The byte-level alphabet first, so that faster-whisper can encode its punctuation, then
    # words with a leading space ("Ġ" is the byte-level BPE's space).
    alphabet = sorted(pre_tokenizers.ByteLevel.alphabet())
    text = alphabet + ["\u0120w%d" % i for i in range(50256 - len(alphabet))]
    if transcript is not None:
        # The transcript's words take the places of the first made-up words.
        for i, w in enumerate(dict.fromkeys(transcript)):
            text[len(alphabet) + i] = w
    _, specials = fx.whisper_tokens([], False)
    tokens = text + specials
    rng = np.random.default_rng(1)
    spec = fx.random_spec(rng, d, heads, layers, layers, 80, len(tokens))
    if transcript is not None:
        script(spec, rng, tokens, transcript)
    spec.register_vocabulary(tokens)
    spec.config.suppress_ids = []
    spec.config.suppress_ids_begin = [220, tokens.index("<|endoftext|>")]
    spec.config.lang_ids = [tokens.index("<|%s|>" % c) for c in list(fx._LANGUAGE_CODES)[:99]]
    spec.config.alignment_heads = [[layers - 1, 0]]
    spec.validate()
    spec.optimize(quantization="float16")
    os.makedirs(out, exist_ok=True)
    spec.save(out)
    fx.write_tokenizer_json(os.path.join(out, "tokenizer.json"), text, specials, [])
    print("wrote", out)


if __name__ == "__main__":
    main()
