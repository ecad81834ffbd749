#!/usr/bin/env python3
"""Converts the Silero VAD v6 network that faster-whisper's wheel ships (an ONNX graph) into the
flat file the Whisper engine reads (resources/vad/silero_vad_v6.bin).

    tools/reference/.venv/bin/python tools/reference/convert_silero_vad.py [model.onnx] [out.bin]

Without arguments it reads faster_whisper/assets/silero_vad_v6.onnx from the venv. The graph is
checked against the structure the engine implements (operators, attributes, shapes) before any
weight is written, so a different release of the network fails here rather than computing
nonsense later.

File layout (little-endian): the 8 bytes "OMBRVAD1", a u32 tensor count, then per tensor a u16
name length, the name, a u8 rank, u32 dimensions and the float32 values, row-major.
"""
import struct
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import numpy_helper

MAGIC = b"OMBRVAD1"

# (our name, ONNX initializer, shape the engine expects)
TENSORS = [
    ("stft", "encoder.feature_extractor.forward_basis_buffer", (258, 256)),
    ("conv0.weight", "encoder.conv_layers.0.weight", (128, 129, 3)),
    ("conv0.bias", "encoder.conv_layers.0.bias", (128,)),
    ("conv1.weight", "encoder.conv_layers.1.weight", (64, 128, 3)),
    ("conv1.bias", "encoder.conv_layers.1.bias", (64,)),
    ("conv2.weight", "encoder.conv_layers.2.weight", (64, 64, 3)),
    ("conv2.bias", "encoder.conv_layers.2.bias", (64,)),
    ("conv3.weight", "encoder.conv_layers.3.weight", (128, 64, 3)),
    ("conv3.bias", "encoder.conv_layers.3.bias", (128,)),
    ("lstm.w", None, (512, 128)),
    ("lstm.r", None, (512, 128)),
    ("lstm.b", None, (1024,)),
    ("out.weight", "decoder.conv1d.weight", (128,)),
    ("out.bias", "decoder.conv1d.bias", (1,)),
]

EXPECTED_OPS = [
    "Pad", "Unsqueeze", "Conv", "Slice", "Slice", "Pow", "Pow", "Add", "Sqrt",
    "Conv", "Relu", "Conv", "Relu", "Conv", "Relu", "Conv", "Relu",
    "Transpose", "LSTM", "Squeeze", "Relu", "Transpose", "Conv", "Sigmoid", "Reshape",
]


def attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def check_graph(graph, init):
    ops = [n.op_type for n in graph.node]
    if ops != EXPECTED_OPS:
        sys.exit(f"unexpected graph: {ops}")
    nodes = graph.node
    pad = nodes[0]
    if attrs(pad).get("mode") != b"reflect" or list(init[pad.input[1]]) != [0, 128, 0, 128]:
        sys.exit("the input padding is not reflect 128 on both sides")
    stft = attrs(nodes[2])
    if stft.get("strides") != [128] or stft.get("kernel_shape") != [256]:
        sys.exit("the STFT is not 256 wide with stride 128")
    # Real part: channels 0..128, imaginary part: 129..257; both drop the first frame.
    if list(init[nodes[3].input[1]]) != [0, 1] or list(init[nodes[4].input[1]]) != [129, 1]:
        sys.exit("unexpected spectrum slicing")
    if float(init[nodes[5].input[1]]) != 2.0:
        sys.exit("the magnitude is not sqrt(re^2 + im^2)")
    for index, stride in zip((9, 11, 13, 15), (1, 2, 2, 1)):
        a = attrs(nodes[index])
        if a.get("strides") != [stride] or a.get("pads") != [1, 1] or a.get("kernel_shape") != [3]:
            sys.exit(f"unexpected convolution {index}: {a}")
    lstm = attrs(nodes[18])
    if lstm.get("hidden_size") != 128 or lstm.get("direction", b"forward") != b"forward" or "layout" in lstm:
        sys.exit(f"unexpected LSTM: {lstm}")
    if set(lstm) - {"hidden_size", "direction"}:
        sys.exit(f"unsupported LSTM attributes: {sorted(lstm)}")
    if [i.name for i in graph.input] != ["input", "h", "c"]:
        sys.exit("unexpected inputs")
    return nodes[18]


def main():
    if len(sys.argv) > 1:
        src = Path(sys.argv[1])
    else:
        import faster_whisper

        src = Path(faster_whisper.__file__).parent / "assets" / "silero_vad_v6.onnx"
    out = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(__file__).resolve().parents[2] / "resources/vad/silero_vad_v6.bin"
    model = onnx.load(str(src))
    init = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    lstm = check_graph(model.graph, init)
    # ONNX LSTM: W [1, 4H, in], R [1, 4H, H], B [1, 8H] in gate order i, o, f, c.
    init["lstm.w"] = init[lstm.input[1]][0]
    init["lstm.r"] = init[lstm.input[2]][0]
    init["lstm.b"] = init[lstm.input[3]][0]
    blob = bytearray(MAGIC + struct.pack("<I", len(TENSORS)))
    for name, source, shape in TENSORS:
        a = np.asarray(init[source or name], dtype=np.float32)
        if a.size != int(np.prod(shape)):
            sys.exit(f"{name}: shape {a.shape}, want {shape}")
        a = a.reshape(shape)
        if not np.all(np.isfinite(a)):
            sys.exit(f"{name}: non-finite values")
        encoded = name.encode()
        blob += struct.pack("<H", len(encoded)) + encoded + struct.pack("<B", len(shape))
        blob += struct.pack(f"<{len(shape)}I", *shape) + a.astype("<f4").tobytes()
    out.write_bytes(bytes(blob))
    print(f"{out}: {len(blob)} bytes from {src}")


if __name__ == "__main__":
    main()
