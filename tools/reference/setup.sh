#!/usr/bin/env bash
# Creates tools/reference/.venv with the reference packages the engine fixtures come from.
# CPU wheels from PyPI; only the fixture scripts use them, never the application.
set -euo pipefail
cd "$(dirname "$0")"
python3 -m venv .venv
.venv/bin/pip install -q "ctranslate2==4.9.4" "faster-whisper==1.2.1" numpy "onnx==1.24.0" "onnxruntime==1.32.0"
