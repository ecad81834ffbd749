#!/usr/bin/env python3
"""Records what faster-whisper's Silero filter computes on the recorded speech in
tests/fixtures/vad/, for vad_test:

    tools/reference/.venv/bin/python tools/reference/make_vad_fixtures.py

For each clip (one reading, and two readings with 1.5 s of silence between them) it writes the
speech probability of every 512-sample window (onnxruntime running faster-whisper's own model
wrapper) and get_speech_timestamps with min_silence_duration_ms=500, as the app runs the filter.
"""
import json
import wave
from pathlib import Path

import numpy as np
import onnxruntime
import faster_whisper
from faster_whisper.vad import VadOptions, get_speech_timestamps, get_vad_model

HERE = Path(__file__).resolve().parents[2] / "tests/fixtures/vad"
GAP_SAMPLES = 24000


def read_wav(path):
    with wave.open(str(path)) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def record(audio):
    padded = np.pad(audio, (0, 512 - audio.shape[0] % 512))
    probs = get_vad_model()(padded)
    options = VadOptions(min_silence_duration_ms=500)
    chunks = get_speech_timestamps(audio, options)
    neg = max(options.threshold - 0.15, 0.01)
    margin = float(np.min(np.minimum(np.abs(probs - options.threshold), np.abs(probs - neg))))
    return {
        "samples": int(audio.shape[0]),
        "probs": [float(p) for p in probs],
        "chunks": [[int(c["start"]), int(c["end"])] for c in chunks],
        "threshold_margin": margin,
    }


def main():
    a = read_wav(HERE / "librivox_0870.wav")
    b = read_wav(HERE / "librivox_0880.wav")
    both = np.concatenate([a, np.zeros(GAP_SAMPLES, dtype=np.float32), b])
    golden = {
        "versions": {"faster_whisper": faster_whisper.__version__, "onnxruntime": onnxruntime.__version__},
        "gap_samples": GAP_SAMPLES,
        "one": record(a),
        "two": record(both),
    }
    (HERE / "golden.json").write_text(json.dumps(golden, indent=1) + "\n")
    for key in ("one", "two"):
        print(key, golden[key]["chunks"], "margin", golden[key]["threshold_margin"])


if __name__ == "__main__":
    main()
