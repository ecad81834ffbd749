#!/usr/bin/env python3
"""Builds a tiny random-weight GLiNER model of the gliner_multi-v2.1 architecture and records
golden outputs of the reference `gliner` package for the C++ engine's tests.

Setup (once):  python3 -m venv tools/reference/.venv
               tools/reference/.venv/bin/pip install -r tools/reference/requirements.txt
Run:           tools/reference/.venv/bin/python tools/reference/make_gliner_fixtures.py

Writes tests/fixtures/gliner/:
  tiny/            the model folder, laid out like the real one: an old-format
                   gliner_config.json, model.safetensors, and the backbone's config.json,
                   tokenizer_config.json and spm.model
  golden.json      per case: text, labels, threshold, words with code-point offsets, token ids,
                   words_mask, the entities of predict_entities, and the versions used
  golden.safetensors  per case: <case>.backbone [T,Hb], <case>.tokens [T,H],
                   <case>.lstm [L,H], <case>.logits [L,K,C]
"""
import json
import pickle
import zipfile
from collections import OrderedDict
import os
import random
import shutil
import sys
from pathlib import Path

import sentencepiece as spm
import torch
import transformers
from safetensors.torch import save_file

import gliner
from gliner import GLiNER, GLiNERConfig
from gliner.model import UniEncoderSpanGLiNER

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "fixtures" / "gliner"
MODEL = OUT / "tiny"

CORPUS = [
    "John Smith visited Dr Alice Brown at the clinic on Monday.",
    "Patient Mary Jones, born 12 March 1980, lives at 42 George Street, Sydney.",
    "Call the pharmacy about the amoxicillin prescription for Peter.",
    "Her phone number is 0412 345 678 and her email is mary@example.com.",
    "Café Müller in Zürich serves naïve façades and crème brûlée.",
    "नमस्ते दुनिया, यह एक परीक्षण है।",
    "東京都の田中さんに電話しました。",
    "The medical record number is MRN 778812 for the appointment next week.",
    "well-known snake_case names and co-operation between doctors",
    "Der Patient wurde am Dienstag von Doktor Schmidt untersucht.",
    "El paciente Juan García tiene una cita el lunes.",
    "person name doctor name date of birth street address medication name",
]

BACKBONE = {
    "model_type": "deberta-v2",
    "hidden_size": 32,
    "num_hidden_layers": 2,
    "num_attention_heads": 4,
    "intermediate_size": 64,
    "hidden_act": "gelu",
    "hidden_dropout_prob": 0.1,
    "attention_probs_dropout_prob": 0.1,
    "max_position_embeddings": 64,
    "relative_attention": True,
    "position_buckets": 16,
    "norm_rel_ebd": "layer_norm",
    "share_att_key": True,
    "pos_att_type": "p2c|c2p",
    "layer_norm_eps": 1e-7,
    "max_relative_positions": -1,
    "position_biased_input": False,
    "type_vocab_size": 0,
    "initializer_range": 0.02,
    "vocab_size": 1000,
}

GLINER_CONFIG = {
    "model_name": ".",
    "max_width": 12,
    "hidden_size": 24,
    "span_mode": "markerV0",
    "max_len": 40,
    "subtoken_pooling": "first",
    "dropout": 0.4,
    "fine_tune": True,
    "name": "tiny",
}

LABELS = ["person name", "doctor name", "date", "phone number", "street address"]
CASES = [
    ("clinic", "John Smith visited Dr Alice Brown at the clinic on Monday.", LABELS, 0.5),
    ("patient", "Patient Mary Jones, born 12 March 1980, lives at 42 George Street, Sydney.", LABELS, 0.5),
    ("accents_nfkc", "Café Müller in Zürich: ﬁne ½ ™ Ｆｕｌｌ width … naïve", ["person name", "city"], 0.5),
    ("combining", "cafe\u0301 नमस्ते world", ["word"], 0.5),
    ("cjk", "東京都の田中さんに電話しました。 Call 田中 at +1-206-555-0199.", ["person name", "phone number"], 0.5),
    ("zero_width", "a\u200db co\u00adop x\u00a0y \u200b z\ufeff 👍🏽 a--b snake_case well-known", ["thing"], 0.5),
    ("labels", "Her phone number is 0412 345 678 and Peter called.",
     ["phone number", "person name", "phone number", "medication name"], 0.5),
    ("one_label", "Peter", ["person name"], 0.3),
    ("long", " ".join(CORPUS[0:6]), ["person name", "date"], 0.5),
    ("threshold_low", "Call the pharmacy about the amoxicillin prescription for Peter.",
     ["medication name", "person name"], 0.2),
]


def build_tokenizer_files(folder: Path):
    prefix = folder / "spm"
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(CORPUS * 4),
        model_prefix=str(prefix),
        model_type="unigram",
        vocab_size=300,
        hard_vocab_limit=False,
        character_coverage=1.0,
        normalization_rule_name="nmt_nfkc",
        pad_id=0, bos_id=1, eos_id=2, unk_id=3,
        pad_piece="[PAD]", bos_piece="[CLS]", eos_piece="[SEP]", unk_piece="[UNK]",
        num_threads=1,
        minloglevel=2,
        seed_sentencepiece_size=2000,
    )
    (folder / "spm.vocab").unlink()
    (folder / "tokenizer_config.json").write_text(json.dumps({"do_lower_case": False, "vocab_type": "spm"}))


def record_golden(ref, cases, out: Path):
    """Runs each (name, text, labels, threshold) case through the reference model `ref` and writes
    out/golden.json and out/golden.safetensors with the inputs, intermediate tensors and entities."""
    tok = ref.data_processor.transformer_tokenizer
    captured = {}

    def hook(name):
        def f(_module, _inputs, output):
            captured[name] = output
        return f

    m = ref.model
    m.token_rep_layer.bert_layer.register_forward_hook(hook("backbone"))
    m.token_rep_layer.register_forward_hook(hook("tokens"))
    m.rnn.register_forward_hook(hook("lstm"))
    m.register_forward_pre_hook(lambda _m, _a, kw: captured.update(inputs=kw), with_kwargs=True)
    m.register_forward_hook(hook("output"))

    golden = {
        "versions": {
            "gliner": gliner.__version__, "transformers": transformers.__version__, "torch": torch.__version__,
            "python": sys.version.split()[0], "tokenizer": type(tok).__name__,
        },
        "class_token_index": ref.config.class_token_index,
        "cases": [],
    }
    tensors = {}
    for name, text, labels, threshold in cases:
        captured.clear()
        entities = ref.predict_entities(text, labels, threshold=threshold)
        words = [[w, s, e] for w, s, e in ref.data_processor.words_splitter(text)]
        inputs = captured["inputs"]
        ids = inputs["input_ids"][0].tolist()
        words_mask = inputs["words_mask"][0].tolist()
        backbone = captured["backbone"]
        backbone = backbone[0] if isinstance(backbone, (tuple, list)) else backbone
        tensors[f"{name}.backbone"] = backbone[0].detach().contiguous()
        tensors[f"{name}.tokens"] = captured["tokens"][0].detach().contiguous()
        tensors[f"{name}.lstm"] = captured["lstm"][0].detach().contiguous()
        logits = captured["output"].logits[0].detach().contiguous()
        tensors[f"{name}.logits"] = logits
        probs = torch.sigmoid(logits)
        margin = float((probs - threshold).abs().min())
        golden["cases"].append({
            "name": name, "text": text, "labels": labels, "threshold": threshold,
            "words": words, "input_ids": ids, "words_mask": words_mask,
            "entities": [{k: e[k] for k in ("start", "end", "text", "label", "score")} for e in entities],
            "threshold_margin": margin,
            "logit_std": float(logits.std()),
        })
        print(f"{name}: T={len(ids)} L={logits.shape[0]} C={logits.shape[2]} "
              f"entities={len(entities)} margin={margin:.2e} logit_std={float(logits.std()):.2f}")
    save_file(tensors, str(out / "golden.safetensors"))
    (out / "golden.json").write_text(json.dumps(golden, indent=1, ensure_ascii=False) + "\n")


def main():
    torch.manual_seed(1234)
    random.seed(1234)
    if MODEL.exists():
        shutil.rmtree(MODEL)
    MODEL.mkdir(parents=True)
    build_tokenizer_files(MODEL)
    (MODEL / "config.json").write_text(json.dumps(BACKBONE, indent=2))
    os.chdir(MODEL)  # model_name "." resolves against the working directory

    # Build a random model the way the library builds one, then save it like the real checkpoint:
    # old-format config (no class_token_index, no vocab_size) and a safetensors file.
    config = GLiNERConfig(**GLINER_CONFIG)
    model = UniEncoderSpanGLiNER(config)
    tokenizer = model.data_processor.transformer_tokenizer
    tokenizer.add_tokens(model._get_special_tokens(), special_tokens=True)
    model.resize_embeddings()
    with torch.no_grad():
        for name, p in model.model.named_parameters():
            if "LayerNorm" in name or "layer_norm" in name:
                p.add_(0.1 * torch.randn_like(p))  # non-trivial norms, so gamma/beta are tested
            elif "bias" in name:
                p.copy_(0.05 * torch.randn_like(p))
    # Random weights put every probability near 0.5, where the threshold would sit on float
    # noise. Logits are linear in the prompt projection's last layer, so scale it until they
    # spread with a standard deviation of about 4.
    calib = {}
    hook_handle = model.model.register_forward_hook(lambda _m, _i, out: calib.update(logits=out.logits))
    model.eval()
    model.predict_entities(" ".join(CORPUS[:3]), LABELS, threshold=0.5)
    hook_handle.remove()
    factor = 4.0 / float(calib["logits"].std())
    with torch.no_grad():
        model.model.prompt_rep_layer[3].weight.mul_(factor)
        model.model.prompt_rep_layer[3].bias.mul_(factor)
    state = {k: v.contiguous() for k, v in model.model.state_dict().items()}
    save_file(state, str(MODEL / "model.safetensors"))
    (MODEL / "gliner_config.json").write_text(json.dumps(GLINER_CONFIG, indent=2))

    # Load it back through the library's own path for the real checkpoint.
    ref = GLiNER.from_pretrained(str(MODEL), local_files_only=True)
    ref.eval()
    record_golden(ref, CASES, OUT)

    # The same weights as a torch.save checkpoint (the library's default save format), views
    # that exercise strides and storage offsets, and archives the reader must refuse.
    torch.save(ref.model.state_dict(), OUT / "tiny_pytorch_model.bin")
    base = torch.arange(12, dtype=torch.float32).reshape(3, 4)
    torch.save(OrderedDict(t=base.t(), s=base[1:, 1:], c=base), OUT / "views.bin")
    with zipfile.ZipFile(OUT / "evil.bin", "w", zipfile.ZIP_STORED) as z:
        z.writestr("archive/data.pkl", b"\x80\x02cos\nsystem\nq\x00X\x04\x00\x00\x00trueq\x01\x85q\x02Rq\x03.")
    with zipfile.ZipFile(OUT / "deflated.bin", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("archive/data.pkl", pickle.dumps(OrderedDict(), protocol=2))
    torch.save(OrderedDict(h=base.half()), OUT / "half.bin")


if __name__ == "__main__":
    main()
