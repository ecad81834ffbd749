#!/usr/bin/env python3
"""The Python side of bench/compare_private.sh: a plain script doing what one private dictation
does on the machine, with faster-whisper and gliner and no thread setting given: recognise the
clip (language "en", beam size 1, faster-whisper's other defaults, the speech filter cutting
pauses of 500 ms and more), then find the entities of the transcript (the eleven redaction
labels, threshold 0.5). Times the dictation and the recognition alone, each after one warm-up
run; prints one JSON object with the median and spread (min, max) in milliseconds, the transcript
and the decoding temperatures used.

Usage: bench_private_dictation.py MODELS_DIR WHISPER_SIZE COMPUTE REPEATS CLIP
"""
import json
import os
import statistics
import sys
import time
from pathlib import Path

from faster_whisper import WhisperModel
from gliner import GLiNER

LABELS = ["patient name", "person name", "doctor name", "date of birth", "appointment date", "phone number",
          "email address", "street address", "medicare number", "medical record number", "medication name"]


def timed(fn, repeats):
    fn()
    runs = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        runs.append((time.perf_counter() - t0) * 1000.0)
    return result, {"ms": statistics.median(runs), "min_ms": min(runs), "max_ms": max(runs)}


def main():
    models, size, compute, repeats = Path(sys.argv[1]).resolve(), sys.argv[2], sys.argv[3], int(sys.argv[4])
    clip = str(Path(sys.argv[5]).resolve())
    whisper = WhisperModel(str(models / "whisper" / size), device="cpu", compute_type=compute)
    os.chdir(models / "gliner")  # the bench model's gliner_config.json names its backbone "."
    gliner = GLiNER.from_pretrained(str(models / "gliner"), local_files_only=True)
    gliner.eval()

    def recognition():
        segments, _info = whisper.transcribe(clip, language="en", beam_size=1, vad_filter=True,
                                             vad_parameters={"min_silence_duration_ms": 500})
        segments = list(segments)
        return "".join(s.text for s in segments).strip(), sorted({s.temperature for s in segments})

    def dictation():
        text, temperatures = recognition()
        entities = gliner.predict_entities(text, LABELS, threshold=0.5) if text else []
        return text, temperatures, len(entities)

    (text, temperatures, entities), dictation_ms = timed(dictation, repeats)
    _, recognition_ms = timed(recognition, repeats)
    print(json.dumps({"dictation": dictation_ms, "recognition": recognition_ms, "text": text,
                      "words": len(text.split()), "entities": entities, "temperatures": temperatures}))


if __name__ == "__main__":
    main()
