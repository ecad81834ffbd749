#!/usr/bin/env python3
"""Writes the crafted model and audio files that once crashed the readers (standard library only).

They are the regression fixtures of the engine tests and seeds of the fuzz targets:
  tests/fixtures/hostile/stride_overflow.bin    a checkpoint whose stride, an 8-byte integer,
                                                wraps the reach of its view back inside the storage
  tests/fixtures/hostile/nested_tuples.bin      a checkpoint whose pickle nests 300,000 tuples
  tests/fixtures/hostile/nested_shape.safetensors  a 200 KB header of nested lists
  tests/fixtures/hostile/rate_2g.wav, rate_1hz.wav  headers with absurd sample rates
and small seeds of the fuzz targets in fuzz/corpus/<target>/ (the audio seeds of real encodings,
a 16-bit WAV, OGG/Vorbis and OGG/Opus, are made with sox and libsndfile and kept as they are).
"""
import struct
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "tests/fixtures/hostile"
CORPUS = ROOT / "fuzz/corpus"


def unicode(s: str) -> bytes:
    b = s.encode()
    return b"\x8c" + bytes([len(b)]) + b  # SHORT_BINUNICODE


def checkpoint(path: Path, pickle: bytes, storage: bytes):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", pickle)
        z.writestr("archive/data/0", storage)


def tensor_pickle(stride0: bytes) -> bytes:
    p = b"\x80\x02"  # PROTO 2
    p += b"}"  # EMPTY_DICT: the state dict
    p += b"("  # MARK for SETITEMS
    p += unicode("w")
    p += b"ctorch._utils\n_rebuild_tensor_v2\n"
    p += b"("  # MARK for the argument tuple
    p += b"(" + unicode("storage") + b"ctorch\nFloatStorage\n" + unicode("0") + unicode("cpu") + b"K\x08t"
    p += b"Q"  # BINPERSID
    p += b"K\x00"  # storage offset
    p += b"K\x03K\x02\x86"  # size (3, 2)
    p += stride0 + b"K\x01\x86"  # stride (huge, 1)
    p += b"\x89"  # requires_grad False
    p += b"t"  # the argument tuple
    p += b"R"  # REDUCE
    p += b"u"  # SETITEMS
    p += b"."
    return p


def wav(rate: int, frames: int) -> bytes:
    data = b"\x00\x01" * frames
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, (rate * 2) & 0xFFFFFFFF, 2, 16)
    return header + b"data" + struct.pack("<I", len(data)) + data


def model_bin() -> bytes:
    """A version-6 model.bin with two small variables and an alias."""

    def string(t: str) -> bytes:
        b = t.encode() + b"\0"
        return struct.pack("<H", len(b)) + b

    out = struct.pack("<I", 6) + string("WhisperSpec") + struct.pack("<I", 3) + struct.pack("<I", 2)
    out += string("a/weight") + bytes([2]) + struct.pack("<II", 2, 3) + bytes([0]) + struct.pack("<I", 24)
    out += struct.pack("<6f", 1, 2, 3, 4, 5, 6)
    out += string("b/scale") + bytes([0]) + bytes([4]) + struct.pack("<I", 2) + struct.pack("<e", 0.5)
    out += struct.pack("<I", 1) + string("a/alias") + string("a/weight")
    return out


def safetensors() -> bytes:
    header = b'{"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},"__metadata__":{"format":"pt"}}'
    return struct.pack("<Q", len(header)) + header + struct.pack("<4f", 1, 2, 3, 4)


def seeds():
    def put(target: str, name: str, data: bytes):
        (CORPUS / target).mkdir(parents=True, exist_ok=True)
        (CORPUS / target / name).write_bytes(data)

    put("model_bin_fuzz", "small.bin", model_bin())
    put("safetensors_fuzz", "small.safetensors", safetensors())
    put("safetensors_fuzz", "nested.safetensors", struct.pack("<Q", 2002) + b"[" * 1001 + b"]" * 1001)
    storage = struct.pack("<4f", 1, 2, 3, 4)
    fixtures = ROOT / "tests/fixtures/gliner"
    for name in ("views.bin", "evil.bin"):
        put("torch_checkpoint_fuzz", name, (fixtures / name).read_bytes())
    put("torch_checkpoint_fuzz", "stride_overflow.bin", (OUT / "stride_overflow.bin").read_bytes())
    with zipfile.ZipFile(CORPUS / "torch_checkpoint_fuzz" / "nested.bin", "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", b"\x80\x02N" + b"\x85" * 5000 + b".")
        z.writestr("archive/data/0", storage)
    put("spm_tokenizer_fuzz", "tiny.model", (fixtures / "tiny/spm.model").read_bytes())
    vocabulary = '["a", "b", "ab", "\\u0120", "<|endoftext|>", "<|startoftranscript|>", "<|en|>"]'
    merges = '{"model": {"merges": ["a b", ["\\u0120", "a"]]}}'
    put("whisper_tokenizer_fuzz", "small", vocabulary.encode() + b"\0" + merges.encode())
    put("audio_fuzz", "rate_1hz.wav", (OUT / "rate_1hz.wav").read_bytes())
    put("audio_fuzz", "pcm_8k.wav", wav(8000, 200)[:44] + struct.pack("<200h", *range(200)))


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    storage = struct.pack("<8f", 1, 2, 3, 4, 5, 6, 7, 8)
    # LONG1 of 8 bytes: 2**62 + 2**40. The reach (3-1)*stride + 1 wraps negative, past the bounds
    # check, and the copy's byte offset 4*stride wraps to 4 TB past the storage.
    stride = b"\x8a\x08" + struct.pack("<q", 2**62 + 2**40)
    checkpoint(OUT / "stride_overflow.bin", tensor_pickle(stride), storage)
    deep = b"\x80\x02N" + b"\x85" * 300_000 + b"."
    checkpoint(OUT / "nested_tuples.bin", deep, storage)
    header = b'{"t":{"dtype":"F32","shape":' + b"[" * 100_000 + b"]" * 100_000 + b',"data_offsets":[0,0]}}'
    (OUT / "nested_shape.safetensors").write_bytes(struct.pack("<Q", len(header)) + header)
    (OUT / "rate_2g.wav").write_bytes(wav(0x7FFFFFFF, 1000))
    (OUT / "rate_1hz.wav").write_bytes(wav(1, 1000))
    seeds()


if __name__ == "__main__":
    main()
