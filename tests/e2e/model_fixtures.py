#!/usr/bin/python3
# Small model files for the whole-program tests: checkpoints with seeded random
# weights and genome files, written straight as JSON so that the tests do not
# depend on a training run.
import json
import os
import random

RESERVED = [chr(i) for i in range(6)]


def decoder_stack(layers, heads, d_ff):
    """The seed architecture: an untied recursion of decoder blocks."""
    return {"Recursive": {"depth": layers, "tied": False, "body": {"DecoderBlock": {"heads": heads, "d_ff": d_ff}}}}


def default_heads(d):
    return 4 if d % 4 == 0 else (1 if d % 2 else 2)


def groups_of(root, d):
    """(kind, heads, d_ff) of every parameter group the tree materialises, in order."""
    out = []

    def walk(node):
        if node == "Identity":
            return
        (name, body), = node.items()
        if name == "Attention":
            out.append(("AttnOnly", body["heads"], 3 * d))
        elif name == "SwiGLU":
            out.append(("FfnOnly", default_heads(d), body["d_ff"]))
        elif name == "DecoderBlock":
            out.append(("Full", body["heads"], body["d_ff"]))
        elif name == "Seq":
            for s in body["steps"]:
                walk(s)
        elif name == "Residual":
            walk(body["inner"])
        elif name == "Recursive":
            for _ in range(1 if body["tied"] else body["depth"]):
                walk(body["body"])

    walk(root)
    if not out:
        out.append(("Full", default_heads(d), 3 * d))
    return out


def genome(root, d_model, vocab_size, mutation="seed", **extra):
    g = {"id": 1, "generation": 0, "d_model": d_model, "vocab_size": vocab_size, "max_seq": 64, "root": root,
         "fitness": None, "val_loss": None, "parent_id": None, "mutation": mutation}
    g.update(extra)
    return g


def checkpoint(root, d_model, chars, seed=1, val_loss=1.5, dataset="toy", scale=0.5, no_reserved=False, max_seq=64):
    """A checkpoint dict for the tree with random weights; the vocabulary is the
    reserved ids followed by chars. With no_reserved the output bias keeps the
    reserved ids 2..5 (the stop id 3 among them) from ever being sampled, so
    every turn generates exactly its token budget. max_seq is the window it
    was trained on."""
    rng = random.Random(seed)
    itos = RESERVED + list(chars)
    v = len(itos)
    d = d_model

    def t(rows, cols=None, zero=False, s=scale):
        shape = [rows] if cols is None else [rows, cols]
        n = rows * (cols or 1)
        data = [0.0] * n if zero else [round(rng.gauss(0, s), 5) for _ in range(n)]
        return {"data": data, "shape": shape}

    pool = []
    for kind, h, f in groups_of(root, d):
        pool.append({"wq": t(d, d), "wk": t(d, d), "wv": t(d, d), "wo": t(d, d),
                     "bq": t(d, zero=True), "bk": t(d, zero=True), "bv": t(d, zero=True), "bo": t(d, zero=True),
                     "w_gate": t(d, f), "w_up": t(d, f), "w_down": t(f, d),
                     "b_gate": t(f, zero=True), "b_up": t(f, zero=True), "b_down": t(d, zero=True),
                     "norm1_gain": [1.0] * d, "norm2_gain": [1.0] * d, "heads": h, "d_ff": f, "kind": kind})
    out_b = t(v, zero=True)
    if no_reserved:
        for i in range(2, 6):
            out_b["data"][i] = -1e4
    return {"format": "quorridge-checkpoint-v1", "genome": genome(root, d, v, max_seq=max_seq), "embed": t(v, d, s=1.0),
            "pool": pool, "final_gain": [1.0] * d, "out_w": t(d, v, s=1.0), "out_b": out_b,
            "vocab_itos": itos, "dataset": dataset, "val_loss": val_loss,
            "note": f"d_model={d} vocab={v} pool={len(pool)} slots=0 dataset={dataset}"}


def write_json(path, obj, pretty=False):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        if pretty:
            json.dump(obj, f, ensure_ascii=False, indent=2)
        else:
            json.dump(obj, f, ensure_ascii=False, separators=(",", ":"))


# A small corpus alphabet: lower-case letters, space-free punctuation and a few Chinese characters.
ALPHABET = "abcdefghijklmnopqrstuvwxyz,.!?春风花月夜山水"
