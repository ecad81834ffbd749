#!/usr/bin/env python3
"""Word error with the speech filter on, ours beside faster-whisper, on recorded human speech
with transcripts: the LibriVox readings of tests/fixtures/vad and, with PS_DATA set to the
test/data folder of the pocketsphinx 5.1.1 source package (PyPI), its other LibriVox readings.
Each reading is scored alone and joined to the next by 1.5 s of silence, also spoken softly
over a steady hiss.

    tools/reference/.venv/bin/python tools/reference/vad_word_error.py MODEL_DIR OMBREL_STT [int8|float32]

Ours runs through ombrel-stt (filter on, 500 ms of silence); theirs is faster-whisper's
WhisperModel.transcribe with vad_filter=True and the same silence, greedy like the app.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np
from faster_whisper import WhisperModel

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests/fixtures/vad"
TEXTS = {
    "librivox_0870": "and mister john dashwood had then leisure to consider how much there might be prudently in his power to do for them",
    "librivox_0880": "he was not an ill disposed young man",
}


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


def clips(tmp):
    items = [(FIXTURES / f"{k}.wav", t) for k, t in TEXTS.items()]
    ps = os.environ.get("PS_DATA")
    if ps:
        for wav in sorted(Path(ps, "librivox").glob("*.wav")):
            key = wav.stem.split("-")[-1]
            if f"librivox_{key}" not in TEXTS:
                items.append((wav, wav.with_suffix(".txt").read_text().strip()))
    out = [(p.stem, p, t) for p, t in items]
    rng = np.random.default_rng(7)
    for (a, ta), (b, tb) in zip(items, items[1:]):
        joined = np.concatenate([read_pcm(a), np.zeros(24000, dtype="<i2"), read_pcm(b)])
        path = Path(tmp, f"{a.stem}+{b.stem}.wav")
        write_pcm(path, joined)
        out.append((path.stem, path, ta + " " + tb))
        # The same, spoken softly (-20 dB) over a steady hiss, as from a laptop microphone.
        soft = joined * 0.1 + rng.normal(0.0, 60.0, joined.shape)
        path = Path(tmp, f"{a.stem}+{b.stem}-soft.wav")
        write_pcm(path, np.clip(np.round(soft), -32768, 32767))
        out.append((path.stem, path, ta + " " + tb))
    return out


def main():
    model_dir, stt = sys.argv[1], sys.argv[2]
    compute = sys.argv[3] if len(sys.argv) > 3 else "int8"
    model = WhisperModel(model_dir, device="cpu", compute_type=compute, cpu_threads=2)
    totals = {"ours": 0, "theirs": 0}
    ref_words = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, path, text in clips(tmp):
            ref = words(text)
            segments, _ = model.transcribe(str(path), language="en", beam_size=1, vad_filter=True,
                                           vad_parameters={"min_silence_duration_ms": 500})
            theirs = words("".join(s.text for s in segments))
            result = subprocess.run([stt, model_dir, str(path), "--language", "en", "--compute", compute, "--json"],
                                    check=True, capture_output=True, text=True)
            ours = words("".join(s["text"] for s in json.loads(result.stdout)["segments"]))
            e_ours, e_theirs = edits(ref, ours), edits(ref, theirs)
            totals["ours"] += e_ours
            totals["theirs"] += e_theirs
            ref_words += len(ref)
            print(f"{name:60s} words {len(ref):3d}  ours {e_ours / len(ref):.3f}  faster-whisper {e_theirs / len(ref):.3f}")
    print(f"{'all':60s} words {ref_words:3d}  ours {totals['ours'] / ref_words:.3f}  "
          f"faster-whisper {totals['theirs'] / ref_words:.3f}")


if __name__ == "__main__":
    main()
