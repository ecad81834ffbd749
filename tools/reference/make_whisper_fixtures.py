#!/usr/bin/env python3
"""Writes the golden fixtures of the Whisper engine tests into tests/fixtures/whisper/.

Builds small random-weight Whisper models with CTranslate2's own model-description code (numpy
only, no torch), saves them as float32 and int8 model folders (with a synthetic byte-level BPE
tokenizer.json that matches the vocabulary), and records what the real ctranslate2 and
faster-whisper packages compute on them: log-Mel features, encoder outputs, per-step logits,
greedy token ids and transcribe() segments.

Run: tools/reference/setup.sh && tools/reference/.venv/bin/python tools/reference/make_whisper_fixtures.py
"""
import json
import os
import shutil
import sys

import numpy as np
import ctranslate2
from ctranslate2.specs import whisper_spec
import faster_whisper
from faster_whisper.feature_extractor import FeatureExtractor
from faster_whisper.tokenizer import _LANGUAGE_CODES
from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "tests", "fixtures", "whisper")

CORPUS = [
    "And so my fellow Americans, ask not what your country can do for you.",
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Hello world, this is a small test of the speech engine; numbers 12345 and 67890.",
    "Caf\u00e9 na\u00efve r\u00e9sum\u00e9 \u00fcber stra\u00dfe \u65e5\u672c\u8a9e \u266a music - 'quoted' \"double\" (paren) [bracket]",
] * 20


def build_text_vocab(size):
    """A trained byte-level BPE: returns (ordered token strings, merges)."""
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    trainer = trainers.BpeTrainer(vocab_size=size, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                  show_progress=False)
    tok.train_from_iterator(CORPUS, trainer)
    data = json.loads(tok.to_str())
    vocab = data["model"]["vocab"]
    tokens = [None] * len(vocab)
    for t, i in vocab.items():
        tokens[i] = t
    return tokens, data["model"]["merges"]


def whisper_tokens(text_tokens, multilingual):
    languages = list(_LANGUAGE_CODES)[:99]
    text = list(text_tokens) + ([""] if multilingual else [])
    specials = ["<|endoftext|>", "<|startoftranscript|>"] + ["<|%s|>" % c for c in languages]
    specials += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                 "<|notimestamps|>"]
    specials += ["<|%.2f|>" % (i * 0.02) for i in range(1501)]
    return text, specials


def write_tokenizer_json(path, text, specials, merges):
    vocab = {}
    for i, t in enumerate(text):
        # The empty-string token cannot live in a BPE vocabulary; a string that no input can
        # produce takes its id, so both files agree on every id.
        vocab[t if t else "<|emptytoken|>"] = i
    tok = Tokenizer(models.BPE(vocab=vocab, merges=[tuple(m.split(" ")) if isinstance(m, str) else tuple(m)
                                                    for m in merges]))
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.add_special_tokens(specials)
    for i, s in enumerate(specials):
        assert tok.token_to_id(s) == len(text) + i, s
    tok.save(path)


def random_spec(rng, d, heads, enc_layers, dec_layers, n_mels, vocab_size):
    spec = whisper_spec.WhisperSpec(enc_layers, heads, dec_layers, heads)

    def w(*shape, scale=None):
        scale = scale if scale is not None else 1.0 / np.sqrt(shape[-1] if len(shape) < 3 else shape[1] * shape[2])
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    def b(n):
        return (rng.standard_normal(n) * 0.05).astype(np.float32)

    def ln(spec_ln):
        spec_ln.gamma = (1.0 + rng.standard_normal(d) * 0.1).astype(np.float32)
        spec_ln.beta = b(d)

    def linear(lin, out, inp, zero_middle=None):
        lin.weight = w(out, inp)
        bias = b(out)
        if zero_middle is not None:
            bias[zero_middle[0]:zero_middle[1]] = 0
        lin.bias = bias

    e = spec.encoder
    e.conv1.weight = w(d, n_mels, 3)
    e.conv1.bias = b(d)
    e.conv2.weight = w(d, d, 3)
    e.conv2.bias = b(d)
    pos = np.arange(1500)[:, None] / (10000 ** (np.arange(d // 2)[None, :] / (d // 2 - 1)))
    e.position_encodings.encodings = np.concatenate([np.sin(pos), np.cos(pos)], axis=1).astype(np.float32)
    for layer in e.layer:
        ln(layer.self_attention.layer_norm)
        linear(layer.self_attention.linear[0], 3 * d, d, zero_middle=(d, 2 * d))
        linear(layer.self_attention.linear[1], d, d)
        ln(layer.ffn.layer_norm)
        linear(layer.ffn.linear_0, 4 * d, d)
        linear(layer.ffn.linear_1, d, 4 * d)
    ln(e.layer_norm)

    dec = spec.decoder
    emb = w(vocab_size, d, scale=0.18)
    dec.embeddings.weight = emb
    dec.projection.weight = emb  # tied: the converter writes an alias
    dec.position_encodings.encodings = w(448, d, scale=0.2)
    for layer in dec.layer:
        ln(layer.self_attention.layer_norm)
        linear(layer.self_attention.linear[0], 3 * d, d, zero_middle=(d, 2 * d))
        linear(layer.self_attention.linear[1], d, d)
        ln(layer.attention.layer_norm)
        linear(layer.attention.linear[0], d, d)
        linear(layer.attention.linear[1], 2 * d, d, zero_middle=(0, d))
        linear(layer.attention.linear[2], d, d)
        ln(layer.ffn.layer_norm)
        linear(layer.ffn.linear_0, 4 * d, d)
        linear(layer.ffn.linear_1, d, 4 * d)
    ln(dec.layer_norm)
    return spec


def save_f32(path, array):
    np.ascontiguousarray(array, dtype="<f4").tofile(path)


def test_audio(n, seed):
    """A tone pair plus noise from a 32-bit LCG, reproducible bit for bit by the C++ tests."""
    x = seed & 0xFFFFFFFF
    noise = np.empty(n, dtype=np.float64)
    for i in range(n):
        x = (1664525 * x + 1013904223) & 0xFFFFFFFF
        noise[i] = (x >> 8) / 16777216.0 - 0.5
    t = np.arange(n, dtype=np.float64) / 16000.0
    sig = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1375.5 * t) * np.sin(2 * np.pi * 1.7 * t)
    sig += 0.1 * noise
    return sig.astype(np.float32)


def make_model(name, multilingual, n_mels, seed, d, heads, quants, text_size=400, layers=2):
    rng = np.random.default_rng(seed)
    text_tokens, merges = build_text_vocab(text_size)
    text, specials = whisper_tokens(text_tokens, multilingual)
    tokens = text + specials
    spec = random_spec(rng, d, heads, layers, layers, n_mels, len(tokens))
    spec.register_vocabulary(tokens)
    lang_ids = [tokens.index("<|%s|>" % c) for c in list(_LANGUAGE_CODES)[:99]]
    eot = tokens.index("<|endoftext|>")
    spec.config.suppress_ids = [1, 2, 7]
    spec.config.suppress_ids_begin = [tokens.index("\u0120") if "\u0120" in tokens else 220, eot]
    spec.config.lang_ids = lang_ids
    spec.config.alignment_heads = [[layers - 1, 0]]
    spec.validate()
    folders = {}
    for quant in quants:
        folder = os.path.join(OUT, "%s-%s" % (name, quant))
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        import copy
        s = copy.deepcopy(spec)
        s.optimize(quantization=None if quant == "float32" else quant)
        s.save(folder)
        write_tokenizer_json(os.path.join(folder, "tokenizer.json"), text, specials, merges)
        if n_mels != 80:
            with open(os.path.join(folder, "preprocessor_config.json"), "w") as f:
                json.dump({"feature_size": n_mels}, f)
        folders[quant] = folder
    return folders, tokens


def record_model(folders, tokens, multilingual, n_mels):
    golden = {"cpu_flags": sorted(f for f in open("/proc/cpuinfo").read().split() if "vnni" in f)}
    fe = FeatureExtractor(feature_size=n_mels)
    audio = test_audio(40000, 7)  # 2.5 s
    features = fe(audio)  # [n_mels, frames]
    content = features[:, :-1] if features.shape[1] > 1 else features
    padded = np.zeros((n_mels, 3000), dtype=np.float32)
    padded[:, : min(3000, content.shape[1])] = content[:, :3000]
    sot = tokens.index("<|startoftranscript|>")
    en = tokens.index("<|en|>")
    transcribe = tokens.index("<|transcribe|>")
    notimestamps = tokens.index("<|notimestamps|>")
    prev = tokens.index("<|startofprev|>")
    eot = tokens.index("<|endoftext|>")
    prompts = {"sot_task": [sot, en, transcribe] if multilingual else [sot],
               "notimestamps": ([sot, en, transcribe] if multilingual else [sot]) + [notimestamps],
               "history": [prev, 40, 41, 42, 300] + ([sot, en, transcribe] if multilingual else [sot])}
    for quant, folder in folders.items():
        out = {}
        # float16 storage is computed in float32 on the CPU, like the published float16 models.
        compute = "int8" if quant == "int8" else "float32"
        model = ctranslate2.models.Whisper(folder, device="cpu", compute_type=compute, intra_threads=1)
        sv = ctranslate2.StorageView.from_array(padded[None])
        enc = np.array(model.encode(sv, to_cpu=True))[0]
        save_f32(os.path.join(folder, "golden_encoder.f32"), enc)
        out["encoder_shape"] = list(enc.shape)
        suppress = sorted({eot - 1, eot - 3, 5, 9})
        for pname, prompt in prompts.items():
            r = model.generate(sv, [prompt], beam_size=1, max_length=448, return_scores=True,
                               return_logits_vocab=True, return_no_speech_prob=True, suppress_blank=True,
                               suppress_tokens=suppress, max_initial_timestamp_index=50)[0]
            logits = np.array([np.array(x) for x in r.logits[0][:6]], dtype=np.float32).reshape(-1, len(tokens))
            save_f32(os.path.join(folder, "golden_logits_%s.f32" % pname), logits)
            out[pname] = {"prompt": prompt, "tokens": r.sequences_ids[0], "score": r.scores[0],
                          "no_speech_prob": r.no_speech_prob, "logit_steps": int(logits.shape[0]),
                          "suppress_tokens": suppress}
        if multilingual:
            lang = model.detect_language(sv)[0]
            out["detect_language"] = [[t, p] for t, p in lang[:5]]
        # End to end through faster-whisper.
        wm = faster_whisper.WhisperModel(folder, device="cpu", compute_type=compute, cpu_threads=1)
        for label, kwargs in [("transcribe", dict(language="en")),
                              ("transcribe_notimestamps", dict(language="en", without_timestamps=True))]:
            segs, info = wm.transcribe(audio, beam_size=1, temperature=[0.0], **kwargs)
            out[label] = {"language": info.language,
                          "segments": [{"start": s.start, "end": s.end, "text": s.text, "tokens": s.tokens,
                                        "avg_logprob": s.avg_logprob, "no_speech_prob": s.no_speech_prob,
                                        "compression_ratio": s.compression_ratio} for s in segs]}
        tok = faster_whisper.tokenizer.Tokenizer(wm.hf_tokenizer, multilingual, task="transcribe",
                                                 language="en")
        out["non_speech_tokens"] = sorted(tok.non_speech_tokens)
        out["audio_seed"] = 7
        out["audio_samples"] = 40000
        golden[quant] = out
    return golden


def record_features():
    out = {}
    for n_mels in (80, 128):
        fe = FeatureExtractor(feature_size=n_mels)
        for n in (0, 1, 159, 160, 161, 16000, 480001):
            audio = test_audio(n, 3)
            feats = fe(audio) if n > 0 else fe(np.zeros(0, dtype=np.float32))
            key = "mel%d_n%d" % (n_mels, n)
            if feats.shape[1] > 400:
                feats = np.concatenate([feats[:, :50], feats[:, -50:]], axis=1)
                out[key] = {"frames": int(fe(audio).shape[1]), "stored": "first50_last50"}
            else:
                out[key] = {"frames": int(feats.shape[1]), "stored": "all"}
            save_f32(os.path.join(OUT, "features_%s.f32" % key), feats)
    return out


def record_vad():
    """faster-whisper's segmentation and time restoration on fixed speech probabilities."""
    from faster_whisper import vad

    cases = []
    rng = np.random.default_rng(21)
    prob_sets = {
        "two_bursts": [0.0] * 10 + [0.9] * 30 + [0.1] * 40 + [0.8] * 20 + [0.0] * 10,
        "short_pause_kept": [0.9] * 20 + [0.2] * 10 + [0.9] * 20 + [0.0] * 5,
        "hysteresis": [0.9] * 10 + [0.4] * 40 + [0.3] * 30 + [0.9] * 5,
        "silence": [0.0] * 50,
        "speech_to_end": [0.1] * 5 + [0.95] * 60,
        "random": list(rng.random(300)),
    }
    for name, probs in prob_sets.items():
        for min_silence in (500, 2000):
            n = len(probs) * 512 - 100
            probs_arr = np.array(probs, dtype=np.float32)
            original = vad.get_vad_model
            vad.get_vad_model = lambda: (lambda audio: probs_arr[: (len(audio) // 512)])
            try:
                opts = vad.VadOptions(min_silence_duration_ms=min_silence)
                chunks = vad.get_speech_timestamps(np.zeros(n, dtype=np.float32), opts)
            finally:
                vad.get_vad_model = original
            times = []
            if chunks:
                ts = vad.SpeechTimestampsMap(chunks, 16000)
                kept = sum(c["end"] - c["start"] for c in chunks) / 16000.0
                for t in np.linspace(0, kept, 7):
                    t = round(float(t), 2)
                    times.append([t, ts.get_original_time(t), ts.get_original_time(t, is_end=True)])
            cases.append({"name": name, "min_silence_ms": min_silence, "samples": n,
                          "probs": [float(p) for p in probs_arr], "chunks": chunks, "times": times})
    return cases


def main():
    os.makedirs(OUT, exist_ok=True)
    golden = {"ctranslate2": ctranslate2.__version__, "faster_whisper": faster_whisper.__version__,
              "numpy": np.__version__, "features": record_features(), "vad": record_vad(),
              "models": {}}
    for name, multilingual, n_mels, seed, d, heads, quants in [
            ("tiny-multi", True, 80, 11, 64, 1, ["float32", "int8"]), ("tiny-en", False, 80, 12, 32, 2, ["float32", "float16"])]:
        folders, tokens = make_model(name, multilingual, n_mels, seed, d, heads, quants)
        golden["models"][name] = record_model(folders, tokens, multilingual, n_mels)
    with open(os.path.join(OUT, "golden.json"), "w") as f:
        json.dump(golden, f, indent=1, ensure_ascii=False)
    print("fixtures written to", OUT)


if __name__ == "__main__":
    sys.exit(main())
