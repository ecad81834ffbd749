#!/usr/bin/env python3
"""Builds a random-weight GLiNER model with the full gliner_multi-v2.1 dimensions (mDeBERTa-v3
base backbone, 512-wide span head) and times the reference `gliner` package on it, for
bench/gliner_predict.cpp to compare against on the same weights and texts.

The vocabulary is a small SentencePiece model trained on the benchmark's own sentences, so
common words are single pieces much as with mDeBERTa's 250k vocabulary; the embedding table
is correspondingly small (the real one is memory-mapped and only touched rows are read).

    tools/reference/.venv/bin/python tools/reference/make_bench_model.py build/gliner-bench-model

Writes into the folder: the model (gliner_config.json, model.safetensors, config.json,
spm.model, tokenizer_config.json), texts.json (the 60- and 400-word dictations and the labels)
python_timings.json (median seconds per prediction on 2 threads) and golden.json /
golden.safetensors in the format of the tiny fixtures.
"""
import json
import os
import random
import sys
from pathlib import Path

import sentencepiece as spm
import torch
from safetensors.torch import save_file

from gliner import GLiNER, GLiNERConfig
from gliner.model import UniEncoderSpanGLiNER

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_gliner import time_predictions  # noqa: E402
from make_gliner_fixtures import record_golden  # noqa: E402

SENTENCES = [
    "The patient John Smith came in today complaining of chest pain that started three days ago.",
    "He was seen by Doctor Sarah Nguyen at the Royal Melbourne Hospital on the fourth of March.",
    "His date of birth is the twelfth of June nineteen seventy eight and he lives at 14 Elm Street.",
    "Please call him back on 0412 555 019 or send an email to john.smith@example.com.",
    "His Medicare number is 2123 45670 1 and the medical record number is MRN 445566.",
    "He is currently taking metformin five hundred milligrams twice a day and atorvastatin at night.",
    "We discussed his blood pressure, which was one hundred and forty over ninety this morning.",
    "The follow up appointment is booked for next Tuesday at ten thirty with the cardiology team.",
    "His wife Mary Smith will drive him to the appointment and bring the previous test results.",
    "Plan to repeat the blood tests in two weeks and review the medication after that visit.",
    "There is no history of diabetes in the family, but his father had a heart attack at sixty.",
    "He does not smoke and drinks about two standard drinks on the weekend with friends.",
]

LABELS = ["patient name", "person name", "doctor name", "date of birth", "appointment date", "phone number",
          "email address", "street address", "medicare number", "medical record number", "medication name"]

BACKBONE = {
    "model_type": "deberta-v2", "hidden_size": 768, "num_hidden_layers": 12, "num_attention_heads": 12,
    "intermediate_size": 3072, "hidden_act": "gelu", "hidden_dropout_prob": 0.1,
    "attention_probs_dropout_prob": 0.1, "max_position_embeddings": 512, "relative_attention": True,
    "position_buckets": 256, "norm_rel_ebd": "layer_norm", "share_att_key": True, "pos_att_type": "p2c|c2p",
    "layer_norm_eps": 1e-7, "max_relative_positions": -1, "position_biased_input": False, "type_vocab_size": 0,
    "initializer_range": 0.02, "vocab_size": 1000,
}

GLINER_CONFIG = {"model_name": ".", "max_width": 12, "hidden_size": 512, "span_mode": "markerV0", "max_len": 384,
                 "subtoken_pooling": "first", "dropout": 0.4, "fine_tune": True, "name": "bench"}


def words_text(n):
    words = []
    i = 0
    while len(words) < n:
        words.extend(SENTENCES[i % len(SENTENCES)].split())
        i += 1
    return " ".join(words[:n])


# The spans the 60-word dictation should keep at threshold 0.5 (flat, as the app asks).
WANTED_SPANS = (4, 12)


def set_shift(model, u, r):
    """Biases |r|·u and r·u on the span and prompt projections: every logit moves by about r·|r|."""
    with torch.no_grad():
        model.model.span_rep_layer.span_rep_layer.out_project[3].bias.copy_(abs(r) * u)
        model.model.prompt_rep_layer[3].bias.copy_(r * u)


def count_spans(model, text, labels):
    with torch.no_grad():
        return len(model.predict_entities(text, labels, threshold=0.5))


def logits_of(model, text, labels):
    captured = {}
    handle = model.model.register_forward_hook(lambda _m, _i, out: captured.update(logits=out.logits))
    try:
        count_spans(model, text, labels)
    finally:
        handle.remove()
    return captured["logits"]


def spread_logits(model, texts):
    """Scales the two projections' weights so that the logits spread over about two units (the
    random initialisation keeps them within a hundredth of each other, so that which span passes
    the threshold would hang on the last bits of the arithmetic)."""
    std = float(logits_of(model, texts["words60"], LABELS).std())
    factor = (2.0 / std) ** 0.5
    with torch.no_grad():
        model.model.span_rep_layer.span_rep_layer.out_project[3].weight.mul_(factor)
        model.model.prompt_rep_layer[3].weight.mul_(factor)


def threshold_margin(model, texts):
    """The smallest distance of any probability of either golden case from the threshold."""
    margin = 1.0
    for text, labels in ((texts["words60"], LABELS), (texts["words400"], LABELS[:3])):
        margin = min(margin, float((torch.sigmoid(logits_of(model, text, labels)) - 0.5).abs().min()))
    return margin


def score_shift(model, u, r, texts):
    set_shift(model, u, r)
    n = count_spans(model, texts["words60"], LABELS)
    if not WANTED_SPANS[0] <= n <= WANTED_SPANS[1] or count_spans(model, texts["words400"], LABELS[:3]) == 0:
        return -1.0
    return threshold_margin(model, texts)


def calibrate_shift(model, u, texts):
    """Bisects the shift r until the 60-word dictation has WANTED_SPANS spans and the 400-word
    one (three labels) at least one; the count grows with r."""
    lo, hi = -8.0, 8.0
    for _ in range(40):
        r = (lo + hi) / 2
        set_shift(model, u, r)
        n = count_spans(model, texts["words60"], LABELS)
        if n > WANTED_SPANS[1]:
            hi = r
        elif n < WANTED_SPANS[0] or count_spans(model, texts["words400"], LABELS[:3]) == 0:
            lo = r
        else:
            # Of the shifts near this one that keep the counts, the one farthest from a tie.
            best = max((r + d for d in (-0.02, -0.01, 0.0, 0.01, 0.02)), key=lambda x: score_shift(model, u, x, texts))
            set_shift(model, u, best)
            return best
    raise SystemExit(f"no bias shift gives {WANTED_SPANS} spans (last {r:.3f}: {n})")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "build/gliner-bench-model").resolve()
    out.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(7)
    # SentencePiece keeps only pieces seen in several distinct sentences: shuffled word orders
    # make every word of the benchmark a piece of its own, as common words are for mDeBERTa.
    rng = random.Random(7)
    pool = " ".join(SENTENCES + LABELS).split()
    corpus = SENTENCES + LABELS + [" ".join(rng.sample(pool, 12)) for _ in range(2000)]
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(corpus), model_prefix=str(out / "spm"), model_type="unigram",
        vocab_size=1000, hard_vocab_limit=False, character_coverage=1.0, normalization_rule_name="nmt_nfkc",
        pad_id=0, bos_id=1, eos_id=2, unk_id=3, pad_piece="[PAD]", bos_piece="[CLS]", eos_piece="[SEP]",
        unk_piece="[UNK]", num_threads=1, minloglevel=2)
    (out / "spm.vocab").unlink()
    (out / "tokenizer_config.json").write_text(json.dumps({"do_lower_case": False, "vocab_type": "spm"}))
    (out / "config.json").write_text(json.dumps(BACKBONE, indent=2))
    os.chdir(out)
    model = UniEncoderSpanGLiNER(GLiNERConfig(**GLINER_CONFIG))
    model.data_processor.transformer_tokenizer.add_tokens(model._get_special_tokens(), special_tokens=True)
    model.resize_embeddings()
    texts = {"labels": LABELS, "words60": words_text(60), "words400": words_text(400)}
    # A random model's logits sit wherever its weights put them: with too many spans above the
    # threshold the reference's pure-Python overlap removal dominates its time, with none the
    # goldens check no span. A real model finds a handful of entities: biases along one
    # direction u on the two projections move every logit by about the same amount, chosen so
    # that the 60-word dictation keeps a handful of spans above the threshold.
    model.eval()
    u = torch.nn.functional.normalize(torch.randn(GLINER_CONFIG["hidden_size"]), dim=0)
    spread_logits(model, texts)
    c = calibrate_shift(model, u, texts)
    print(f"bias shift {c:+.3f}: {count_spans(model, texts['words60'], LABELS)} spans in words60, "
          f"{count_spans(model, texts['words400'], LABELS[:3])} in words400 (3 labels), "
          f"nearest probability {threshold_margin(model, texts):.2e} from the threshold")
    save_file({k: v.contiguous() for k, v in model.model.state_dict().items()}, str(out / "model.safetensors"))
    (out / "gliner_config.json").write_text(json.dumps(GLINER_CONFIG, indent=2))

    (out / "texts.json").write_text(json.dumps(texts, indent=1))

    torch.set_num_threads(2)
    ref = GLiNER.from_pretrained(str(out), local_files_only=True)
    ref.eval()
    timings = {"torch": torch.__version__, "threads": 2}
    timings.update(time_predictions(ref, texts, 7))
    for key in ("words60", "words400"):
        print(f"python {key}: {timings[key] * 1000:.1f} ms (median of 7, 2 threads)")
    (out / "python_timings.json").write_text(json.dumps(timings, indent=1))
    # Golden tensors at full size, for the parity test's optional full-size run
    # (OMBREL_GLINER_FULL_FIXTURE=<this folder>).
    record_golden(ref, [("words60", texts["words60"], LABELS, 0.5), ("words400", texts["words400"], LABELS[:3], 0.5)],
                  out)


if __name__ == "__main__":
    main()
