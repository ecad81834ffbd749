#!/usr/bin/env python3
"""Word error with the speech filter on, ours beside faster-whisper, on recorded human speech
with transcripts: the five LibriVox readings of tests/fixtures/vad, each alone, each joined to
the next by 1.5 s of silence, and each pair spoken softly over a steady hiss.

    tools/reference/.venv/bin/python tools/reference/vad_word_error.py MODEL_DIR [OMBREL_STT] [--record]

Ours runs through ombrel-stt (filter on, 500 ms of silence); theirs is faster-whisper's
WhisperModel.transcribe with vad_filter=True and the same silence, greedy like the app, in int8
and float32. --record writes faster-whisper's transcripts and word errors to
tests/fixtures/vad/word_error.json, which whisper_real_test holds our recognition to.
"""
import json
import re
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import ctranslate2
import faster_whisper
import numpy as np
from faster_whisper import WhisperModel

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests/fixtures/vad"
# The transcripts of the pocketsphinx 5.1.1 source package's test/data/librivox/*.txt.
TEXTS = {
    "librivox_0870": "and mister john dashwood had then leisure to consider how much there might be prudently in his power to do for them",
    "librivox_0880": "he was not an ill disposed young man",
    "librivox_0890": "unless to be rather cold hearted and rather selfish is to be ill disposed",
    "librivox_0920": "had he married a more a amiable woman he might have been made still more respectable than he was",
    "librivox_0930": "he might even have been made amiable himself",
}
GAP_SAMPLES = 24000
HISS_SEED = 7
COMPUTE = ("int8", "float32")


def words(text):
    text = text.lower().replace("mr.", "mister").replace("-", " ")
    return re.sub(r"[^a-z' ]", " ", text).split()


def edits(ref, hyp):
    d = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hyp, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
    return d[len(hyp)]


def read_pcm(path):
    with wave.open(str(path)) as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def write_pcm(path, pcm):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm.astype("<i2").tobytes())


def hiss(n, seed):
    """Uniform integers in [-104, 104] (about 60 rms) from a 32-bit LCG, so the C++ test makes the
    same samples."""
    out = np.empty(n, dtype=np.int64)
    x = seed
    for i in range(n):
        x = (1664525 * x + 1013904223) & 0xFFFFFFFF
        out[i] = (x >> 16) % 209 - 104
    return out


def soften(pcm, seed):
    # -20 dB over the hiss, as from a laptop microphone across the room; numpy rounds half to even.
    soft = np.round(pcm.astype(np.float64) * 0.1 + hiss(pcm.shape[0], seed))
    return np.clip(soft, -32768, 32767).astype("<i2")


def checksum(pcm):
    """Position-weighted sum, which the C++ test recomputes to prove it scores the same samples."""
    return int((pcm.astype(np.int64) * (np.arange(pcm.shape[0]) % 251 + 1)).sum())


def clips():
    """(name, parts, soft) for every scored clip."""
    keys = list(TEXTS)
    out = [(k, [k], False) for k in keys]
    for a, b in zip(keys, keys[1:]):
        out.append((f"{a}+{b}", [a, b], False))
        out.append((f"{a}+{b}-soft", [a, b], True))
    return out


def clip_audio(parts, soft):
    pieces = []
    for k in parts:
        if pieces:
            pieces.append(np.zeros(GAP_SAMPLES, dtype="<i2"))
        pieces.append(read_pcm(FIXTURES / f"{k}.wav"))
    pcm = np.concatenate(pieces)
    return soften(pcm, HISS_SEED) if soft else pcm


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    record = "--record" in sys.argv
    model_dir = args[0]
    stt = args[1] if len(args) > 1 else None
    golden = {
        "versions": {"faster_whisper": faster_whisper.__version__, "ctranslate2": ctranslate2.__version__},
        "model": Path(model_dir).name,
        "gap_samples": GAP_SAMPLES,
        "hiss_seed": HISS_SEED,
        "clips": [],
    }
    entries = {name: {"name": name, "parts": parts, "soft": soft,
                      "text": " ".join(TEXTS[k] for k in parts), "faster_whisper": {}}
               for name, parts, soft in clips()}
    totals = {}
    ref_words = sum(len(words(e["text"])) for e in entries.values())
    with tempfile.TemporaryDirectory() as tmp:
        for compute in COMPUTE:
            model = WhisperModel(model_dir, device="cpu", compute_type=compute, cpu_threads=2)
            ours_total = theirs_total = 0
            print(f"-- {compute}")
            for name, parts, soft in clips():
                entry = entries[name]
                path = Path(tmp, f"{name}.wav")
                pcm = clip_audio(parts, soft)
                entry["samples"], entry["checksum"] = int(pcm.shape[0]), checksum(pcm)
                write_pcm(path, pcm)
                ref = words(entry["text"])
                segments, _ = model.transcribe(str(path), language="en", beam_size=1, vad_filter=True,
                                               vad_parameters={"min_silence_duration_ms": 500})
                text = "".join(s.text for s in segments)
                e_theirs = edits(ref, words(text))
                entry["faster_whisper"][compute] = {"text": text, "errors": e_theirs}
                theirs_total += e_theirs
                line = f"{name:40s} words {len(ref):3d}  faster-whisper {e_theirs / len(ref):.3f}"
                if stt:
                    result = subprocess.run([stt, model_dir, str(path), "--language", "en", "--compute", compute,
                                             "--json"], check=True, capture_output=True, text=True)
                    ours = words("".join(s["text"] for s in json.loads(result.stdout)["segments"]))
                    e_ours = edits(ref, ours)
                    ours_total += e_ours
                    line += f"  ours {e_ours / len(ref):.3f}"
                print(line)
            totals[compute] = (ours_total, theirs_total)
            line = f"{'all':40s} words {ref_words:3d}  faster-whisper {theirs_total / ref_words:.3f}"
            if stt:
                line += f"  ours {ours_total / ref_words:.3f}"
            print(line)
    if record:
        golden["clips"] = list(entries.values())
        (FIXTURES / "word_error.json").write_text(json.dumps(golden, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
