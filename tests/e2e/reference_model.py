#!/usr/bin/python3
# A second, independent implementation of the seeded generator, the model
# initialisation, the forward pass and the loss, written in Python with numpy
# (runs under /usr/bin/python3, Debian's interpreter, which has python3-numpy).
# Values the engine keeps in 32-bit floats are numpy float32 here, with every
# sum taken in ascending index order; the initialisation's Box-Muller step is
# done in 64-bit floats. Transcendental functions are evaluated in 64 bits and
# rounded once to 32 bits, so they may differ from the engine's in the last
# place; the loss is therefore compared with a tolerance, the weights exactly.
import json
import math
from fractions import Fraction

import numpy as np

f32 = np.float32
MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF

# ---------------------------------------------------------------------------
# Generator: ChaCha with 12 rounds, keyed by eight PCG32 steps of the seed.

SIGMA_WORDS = (0x61707865, 0x3320646E, 0x79622D32, 0x6B206574)  # "expand 32-byte k"


def _rotl(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK32


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32
    s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32
    s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32
    s[b] = _rotl(s[b] ^ s[c], 7)


def chacha_block(key_words, tail_words, rounds):
    """One ChaCha block: 16 output words from the 8 key words and the 4 words
    after the key (block counter and stream/nonce). `rounds` is 12 or 20."""
    init = list(SIGMA_WORDS) + list(key_words) + list(tail_words)
    s = init[:]
    for _ in range(rounds // 2):
        _quarter(s, 0, 4, 8, 12)
        _quarter(s, 1, 5, 9, 13)
        _quarter(s, 2, 6, 10, 14)
        _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15)
        _quarter(s, 1, 6, 11, 12)
        _quarter(s, 2, 7, 8, 13)
        _quarter(s, 3, 4, 9, 14)
    return [(x + y) & MASK32 for x, y in zip(s, init)]


def pcg32_key(seed):
    """The eight key words expanded from a 64-bit seed."""
    state = seed & MASK64
    words = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32)
    return words


class RefRng:
    """The seeded generator: a 64-word buffer (four blocks) consumed in order."""

    def __init__(self, seed):
        self.key = pcg32_key(seed)
        self.counter = 0
        self.buf = []
        self.index = 64

    def _refill(self):
        self.buf = []
        for _ in range(4):
            c = self.counter
            self.buf += chacha_block(self.key, (c & MASK32, c >> 32, 0, 0), 12)
            self.counter = (c + 1) & MASK64
        self.index = 0

    def next_u32(self):
        if self.index >= 64:
            self._refill()
        w = self.buf[self.index]
        self.index += 1
        return w

    def next_u64(self):
        if self.index >= 64:
            self._refill()
        if self.index == 63:
            lo = self.buf[63]
            self._refill()
            hi = self.buf[0]
            self.index = 1
            return (hi << 32) | lo
        lo, hi = self.buf[self.index], self.buf[self.index + 1]
        self.index += 2
        return (hi << 32) | lo

    def below(self, n):
        """Uniform integer in [0, n): widening multiply with a rejection zone."""
        assert n > 0
        zone = ((n << (64 - n.bit_length())) & MASK64) - 1
        while True:
            m = self.next_u64() * n
            if (m & MASK64) <= zone:
                return m >> 64


def normal_fill(rng, count, sigma32):
    """`count` normal values (float32) with standard deviation sigma32 (an f32)."""
    sigma = float(f32(sigma32))
    out = np.empty(count + (count & 1), dtype=np.float32)
    for k in range(0, count, 2):
        u1 = (rng.next_u64() >> 11) * 2.0 ** -53
        u2 = (rng.next_u64() >> 11) * 2.0 ** -53
        r = math.sqrt(-2.0 * math.log(max(u1, 1e-10))) * sigma
        a = u2 * 6.283185307179586
        out[k] = f32(math.cos(a) * r)
        out[k + 1] = f32(r * math.sin(a))
    return out[:count]


def glorot_normal(rows, cols, rng):
    sigma = f32(math.sqrt(2.0 / (rows + cols)))
    return normal_fill(rng, rows * cols, sigma).reshape(rows, cols)


# ---------------------------------------------------------------------------
# Genome trees (the externally tagged JSON form) and the model layout.

def default_heads(d):
    if d % 4 == 0:
        return 4
    return 1 if d % 2 else 2


def genome_json(root, d_model, vocab_size, max_seq=64):
    return {"id": 1, "generation": 0, "d_model": d_model, "vocab_size": vocab_size, "max_seq": max_seq,
            "root": root, "fitness": None, "val_loss": None, "parent_id": None, "mutation": "seed"}


GROUP_FIELDS = ("wq", "wk", "wv", "wo", "bq", "bk", "bv", "bo",
                "w_gate", "w_up", "w_down", "b_gate", "b_up", "b_down")


class Group:
    def __init__(self, d, heads, d_ff, kind, rng):
        assert heads > 0 and d % heads == 0
        self.heads, self.d_ff, self.kind = heads, d_ff, kind
        self.wq = glorot_normal(d, d, rng)
        self.wk = glorot_normal(d, d, rng)
        self.wv = glorot_normal(d, d, rng)
        self.wo = glorot_normal(d, d, rng)
        self.w_gate = glorot_normal(d, d_ff, rng)
        self.w_up = glorot_normal(d, d_ff, rng)
        self.w_down = glorot_normal(d_ff, d, rng)
        self.bq = np.zeros(d, np.float32)
        self.bk = np.zeros(d, np.float32)
        self.bv = np.zeros(d, np.float32)
        self.bo = np.zeros(d, np.float32)
        self.b_gate = np.zeros(d_ff, np.float32)
        self.b_up = np.zeros(d_ff, np.float32)
        self.b_down = np.zeros(d, np.float32)
        self.norm1_gain = np.ones(d, np.float32)
        self.norm2_gain = np.ones(d, np.float32)


class Model:
    def __init__(self, d, vocab):
        self.d, self.vocab = d, vocab
        self.pool, self.slots, self.spans = [], [], []


def build_model(root, d, vocab, seed):
    """The model of a genome tree with every initial value drawn from `seed`."""
    rng = RefRng(seed)
    m = Model(d, vocab)

    def add_group(heads, d_ff, kind):
        m.pool.append(Group(d, heads, d_ff, kind, rng))
        m.slots.append(len(m.pool) - 1)

    def walk(node):
        if node == "Identity":
            return
        (name, body), = node.items()
        if name == "Attention":
            add_group(body["heads"], 3 * d, "AttnOnly")
        elif name == "SwiGLU":
            add_group(default_heads(d), body["d_ff"], "FfnOnly")
        elif name == "DecoderBlock":
            add_group(body["heads"], body["d_ff"], "Full")
        elif name == "Seq":
            for step in body["steps"]:
                walk(step)
        elif name == "Residual":
            s0 = len(m.slots)
            walk(body["inner"])
            if len(m.slots) > s0:
                m.spans.append((s0, len(m.slots)))
        elif name == "Recursive":
            if not body["tied"]:
                for _ in range(body["depth"]):
                    walk(body["body"])
                return
            base, span0 = len(m.slots), len(m.spans)
            walk(body["body"])
            slots = m.slots[base:]
            spans = [(a - base, b - base) for a, b in m.spans[span0:]]
            for _ in range(2, body["depth"] + 1):
                n = len(m.slots)
                m.slots += slots
                m.spans += [(n + a, n + b) for a, b in spans]
        else:
            raise ValueError(f"unknown node {name}")

    walk(root)
    if not m.pool:
        m.pool.append(Group(d, default_heads(d), 3 * d, "Full", rng))
        m.slots = [0]
    m.embed = normal_fill(rng, vocab * d, f32(1.0) / np.sqrt(f32(d))).reshape(vocab, d)
    m.final_gain = np.ones(d, np.float32)
    m.out_w = glorot_normal(d, vocab, rng)
    m.out_b = np.zeros(vocab, np.float32)
    return m


def parameters(m):
    """(name, float32 array) of every parameter, in checkpoint order."""
    out = [("embed", m.embed)]
    for i, g in enumerate(m.pool):
        for f in GROUP_FIELDS + ("norm1_gain", "norm2_gain"):
            out.append((f"pool[{i}].{f}", getattr(g, f)))
    out += [("final_gain", m.final_gain), ("out_w", m.out_w), ("out_b", m.out_b)]
    return out


# ---------------------------------------------------------------------------
# Forward pass and loss, in the engine's order of operations.

def _exp(x):
    return np.exp(np.asarray(x, np.float64)).astype(np.float32)


def matmul(a, b):
    """[m, k] x [k, n]: each output is the sum over k ascending from 0.0."""
    out = np.zeros((a.shape[0], b.shape[1]), np.float32)
    for j in range(a.shape[1]):
        out = out + a[:, j:j + 1] * b[j:j + 1, :]
    return out


def row_sum(x):
    """Sum of each row in ascending column order."""
    s = np.zeros(x.shape[0], np.float32)
    for k in range(x.shape[1]):
        s = s + x[:, k]
    return s


def rmsnorm(x, gain):
    n = x.shape[1]
    ss = row_sum(x * x)
    inv = f32(1.0) / np.sqrt(ss / f32(n) + f32(1e-6))
    return (x * inv[:, None]) * gain[None, :n]


def rope(x):
    t, dh = x.shape
    y = x.copy()
    if dh < 2:
        return y
    half = dh // 2
    pos = np.arange(t, dtype=np.float32)
    for j in range(half):
        e = f32(2 * j) / f32(dh)
        freq = f32(10000.0 ** float(e))
        angle = pos / freq
        c = np.cos(angle.astype(np.float64)).astype(np.float32)
        s = np.sin(angle.astype(np.float64)).astype(np.float32)
        x1, x2 = x[:, j], x[:, j + half]
        y[:, j] = c * x1 - s * x2
        y[:, j + half] = s * x1 + c * x2
    return y


MASKED_SCORE = f32(-1e38)


def softmax(x):
    out = np.zeros_like(x)
    for r in range(x.shape[0]):
        row = x[r:r + 1]
        if not np.all(np.isfinite(row)):
            continue
        m = row.max()
        if m <= f32(-1e38):
            continue
        e = _exp(row - m)
        out[r] = e[0] / (row_sum(e)[0] + f32(1e-9))
    return out


def silu(v):
    mid = v / (_exp(-v) + f32(1.0))
    return np.where(v > 20, v, np.where(v < -20, f32(0.0), mid)).astype(np.float32)


def block_forward(g, x):
    t, d = x.shape
    x1 = x
    if g.kind in ("Full", "AttnOnly"):
        xn1 = rmsnorm(x, g.norm1_gain)
        q = matmul(xn1, g.wq) + g.bq
        k = matmul(xn1, g.wk) + g.bk
        v = matmul(xn1, g.wv) + g.bv
        dh = d // g.heads
        factor = f32(1.0) / np.sqrt(f32(dh))
        causal = np.tril(np.ones((t, t), bool))
        heads = []
        for h in range(g.heads):
            cols = slice(h * dh, (h + 1) * dh)
            qr, kr = rope(q[:, cols]), rope(k[:, cols])
            scores = matmul(qr, kr.T.copy()) * factor
            scores = np.where(causal, scores, MASKED_SCORE).astype(np.float32)
            heads.append(matmul(softmax(scores), v[:, cols]))
        attn = np.concatenate(heads, axis=1)
        x1 = x + (matmul(attn, g.wo) + g.bo)
        if g.kind == "AttnOnly":
            return x1
    xn2 = rmsnorm(x1, g.norm2_gain)
    gate = matmul(xn2, g.w_gate) + g.b_gate
    up = matmul(xn2, g.w_up) + g.b_up
    hidden = silu(gate) * up
    return x1 + (matmul(hidden, g.w_down) + g.b_down)


def forward(m, tokens):
    """Logits [T, V] of one token sequence."""
    ids = [t if t < m.vocab else 0 for t in tokens]
    x = m.embed[ids] * np.sqrt(f32(m.d))
    saved = [None] * len(m.spans)
    for s, gi in enumerate(m.slots):
        for i, (a, _) in enumerate(m.spans):
            if a == s:
                saved[i] = x.copy()
        x = block_forward(m.pool[gi], x)
        closing = [i for i, (_, b) in enumerate(m.spans) if b - 1 == s]
        closing.sort(key=lambda i: -m.spans[i][0])  # stable: equal starts keep list order
        for i in closing:
            x = x + saved[i]
            saved[i] = None
    return matmul(rmsnorm(x, m.final_gain), m.out_w) + m.out_b


def cross_entropy(logits, tokens):
    t_len, vocab = logits.shape
    assert t_len >= 2
    total, n = f32(0.0), 0
    for t in range(t_len - 1):
        target = tokens[t + 1]
        if target == 0 or target >= vocab:
            continue
        n += 1
        row = logits[t:t + 1]
        if not np.all(np.isfinite(row)):
            total = f32(np.nan)
            continue
        e = _exp(row - row.max())
        p = e[0] / (row_sum(e)[0] + f32(1e-9))
        total = f32(total - f32(math.log(float(max(p[target], f32(1e-9))))))
    return f32(total * (f32(1.0) / f32(max(n, 1))))


def evaluate(m, sequences):
    total = f32(0.0)
    for seq in sequences:
        total = f32(total + cross_entropy(forward(m, seq), seq))
    return f32(total / f32(len(sequences)))


# ---------------------------------------------------------------------------
# The built-in toy corpus, as token windows.

TOY_TRAIN = ["abcabcabcabcabcabc", "1234123412341234", "hello world hello", "递归递归递归递归",
             "xyxyxyxyxyxyxyxy", "aaabbbcccdddeee", "transformer层块递归", "0101010101010101"]
TOY_VAL = ["cabcabcabcabc", "2341234123412", "world hello world", "递归递归层块",
           "yxyxyxyxyx", "00101010101010", "former块递归", "hello递归hello"]


def toy_vocab():
    chars = sorted(set("".join(TOY_TRAIN + TOY_VAL)))
    return [chr(i) for i in range(6)] + chars


def windows(texts, itos, w):
    stoi = {}
    for i, c in enumerate(itos):
        stoi.setdefault(c, i)
    out = []
    for text in texts:
        ids = [stoi.get(c, 1) for c in text]
        pieces = [ids[i:i + w] for i in range(0, len(ids), w)]
        if len(pieces) > 1 and len(pieces[-1]) == 1:
            pieces.pop()
        out += [p + [0] * (w - len(p)) for p in pieces]
    return out


# ---------------------------------------------------------------------------
# Reading a checkpoint with every number rounded exactly once to float32.

def _decimal_to_f32(text):
    d = float(text)
    v = f32(d)
    if not np.isfinite(v) or float(v) == d:
        return v
    # Rounding to 64 bits first can only go wrong when it lands exactly on the
    # midpoint between two float32 neighbours; settle those from the exact value.
    other = np.nextafter(v, f32(math.copysign(math.inf, d - float(v))))
    if (float(v) + float(other)) / 2 != d:
        return v
    exact = Fraction(text)
    lo, hi = sorted((v, other), key=float)
    return lo if exact - Fraction(float(lo)) < Fraction(float(hi)) - exact else hi


def load_checkpoint_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f, parse_float=_decimal_to_f32, parse_int=int)


def _tensor(obj):
    data = np.array([np.nan if v is None else v for v in obj["data"]], dtype=np.float32)
    return data.reshape(obj["shape"]) if obj["shape"] else data


def checkpoint_parameters(ck):
    """(name, float32 array) of every parameter of a loaded checkpoint, in the
    same order and with the same names as `parameters`."""
    out = [("embed", _tensor(ck["embed"]))]
    for i, g in enumerate(ck["pool"]):
        for f in GROUP_FIELDS:
            out.append((f"pool[{i}].{f}", _tensor(g[f])))
        for f in ("norm1_gain", "norm2_gain"):
            out.append((f"pool[{i}].{f}", np.array(g[f], dtype=np.float32)))
    out += [("final_gain", np.array(ck["final_gain"], dtype=np.float32)),
            ("out_w", _tensor(ck["out_w"])), ("out_b", _tensor(ck["out_b"]))]
    return out


def model_with_weights(root, d, vocab, ck):
    """The layout of the tree with every parameter taken from a loaded checkpoint."""
    m = build_model(root, d, vocab, 0)
    params = dict(checkpoint_parameters(ck))
    m.embed, m.final_gain = params["embed"], params["final_gain"]
    m.out_w, m.out_b = params["out_w"], params["out_b"]
    for i, g in enumerate(m.pool):
        for f in GROUP_FIELDS + ("norm1_gain", "norm2_gain"):
            setattr(g, f, params[f"pool[{i}].{f}"])
    return m
