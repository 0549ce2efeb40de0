#!/usr/bin/python3
# Runs under Debian's python3 (python3-torch). The peer of engine_bench: the same
# model (embedding scaled by sqrt(d), pre-norm blocks with rotary causal attention
# and a SwiGLU feed-forward, final RMS norm, output layer, next-token loss, SGD
# with the gradient clipped to a norm of 10) in PyTorch on the CPU, two threads
# (QUORRIDGE_PEER_THREADS sets another count).
# Prints one JSON object per measurement.
import json
import math
import os
import sys
import time

import torch
import torch.nn.functional as F

SHAPES = {
    "S3000": dict(d=32, layers=2, heads=4, d_ff=96, window=32, batch=16, vocab=3000),
    "S100": dict(d=32, layers=2, heads=4, d_ff=96, window=32, batch=16, vocab=100),
    "M3000": dict(d=128, layers=4, heads=4, d_ff=384, window=64, batch=16, vocab=3000),
    # The default training run on Tang poems (its vocabulary of 5,919).
    "TANG": dict(d=32, layers=2, heads=4, d_ff=96, window=32, batch=16, vocab=5919),
}


class Model:
    def __init__(self, d, layers, heads, d_ff, window, vocab, **_):
        g = torch.Generator().manual_seed(0)

        def glorot(r, c):
            return (torch.randn(r, c, generator=g) * math.sqrt(2.0 / (r + c))).requires_grad_()

        def zeros(n):
            return torch.zeros(n, requires_grad=True)

        def ones(n):
            return torch.ones(n, requires_grad=True)

        self.d, self.h, self.dh = d, heads, d // heads
        self.embed = (torch.randn(vocab, d, generator=g) / math.sqrt(d)).requires_grad_()
        self.blocks = []
        for _ in range(layers):
            self.blocks.append(dict(
                wq=glorot(d, d), wk=glorot(d, d), wv=glorot(d, d), wo=glorot(d, d),
                bq=zeros(d), bk=zeros(d), bv=zeros(d), bo=zeros(d),
                w_gate=glorot(d, d_ff), w_up=glorot(d, d_ff), w_down=glorot(d_ff, d),
                b_gate=zeros(d_ff), b_up=zeros(d_ff), b_down=zeros(d),
                n1=ones(d), n2=ones(d)))
        self.final_gain = ones(d)
        self.out_w = glorot(d, vocab)
        self.out_b = zeros(vocab)
        self.params = [self.embed, self.final_gain, self.out_w, self.out_b]
        for b in self.blocks:
            self.params += list(b.values())
        half = self.dh // 2
        pos = torch.arange(window, dtype=torch.float32)[:, None]
        freq = torch.pow(10000.0, torch.arange(half, dtype=torch.float32) * 2 / self.dh)
        ang = pos / freq
        self.cos, self.sin = torch.cos(ang), torch.sin(ang)
        self.mask = torch.triu(torch.ones(window, window, dtype=torch.bool), 1)

    @staticmethod
    def rms(x, g):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * g

    def rope(self, x):
        half = self.dh // 2
        x1, x2 = x[..., :half], x[..., half:]
        return torch.cat((x1 * self.cos - x2 * self.sin, x1 * self.sin + x2 * self.cos), -1)

    def loss(self, ids):
        B, T = ids.shape
        x = F.embedding(ids, self.embed) * math.sqrt(self.d)
        for b in self.blocks:
            xn = self.rms(x, b["n1"])
            q = torch.addmm(b["bq"], xn.view(-1, self.d), b["wq"]).view(B, T, self.h, self.dh).transpose(1, 2)
            k = torch.addmm(b["bk"], xn.view(-1, self.d), b["wk"]).view(B, T, self.h, self.dh).transpose(1, 2)
            v = torch.addmm(b["bv"], xn.view(-1, self.d), b["wv"]).view(B, T, self.h, self.dh).transpose(1, 2)
            s = (self.rope(q) @ self.rope(k).transpose(-1, -2)) * (1.0 / math.sqrt(self.dh))
            p = torch.softmax(s.masked_fill(self.mask, -1e38), -1)
            a = (p @ v).transpose(1, 2).reshape(B * T, self.d)
            x = x + torch.addmm(b["bo"], a, b["wo"]).view(B, T, self.d)
            xn = self.rms(x, b["n2"]).view(-1, self.d)
            hid = F.silu(torch.addmm(b["b_gate"], xn, b["w_gate"])) * torch.addmm(b["b_up"], xn, b["w_up"])
            x = x + torch.addmm(b["b_down"], hid, b["w_down"]).view(B, T, self.d)
        logits = torch.addmm(self.out_b, self.rms(x, self.final_gain).view(-1, self.d), self.out_w)
        logits = logits.view(B, T, -1)[:, :-1].reshape(-1, logits.shape[-1])
        return F.cross_entropy(logits, ids[:, 1:].reshape(-1))

    def step(self, ids, lr):
        loss = self.loss(ids)
        grads = torch.autograd.grad(loss, self.params)
        with torch.no_grad():
            norm = torch.linalg.vector_norm(torch.stack(torch._foreach_norm(grads))).item()
            clip = 10.0 / norm if norm > 10.0 else 1.0
            torch._foreach_add_(self.params, grads, alpha=-lr * clip)
        return loss


def rate(fn, seconds):
    fn()
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        el = time.perf_counter() - start
        if el >= seconds and n >= 3:
            return n / el


def run_one(name, seconds):
    kind, rest = name.split("/", 1)
    if kind in ("train_step", "evaluate"):
        s = SHAPES[rest]
        m = Model(**s)
        ids = torch.randint(1, s["vocab"], (s["batch"], s["window"]), generator=torch.Generator().manual_seed(1))
        if kind == "train_step":
            return {"name": name, "rate": rate(lambda: m.step(ids, 1e-3), seconds)}
        with torch.no_grad():
            return {"name": name, "rate": rate(lambda: m.loss(ids), seconds)}
    dims = dict(part.split(":") for part in rest.split("/"))
    mm, k, n = int(dims["m"]), int(dims["k"]), int(dims["n"])
    a, b = torch.rand(mm, k), torch.rand(k, n)
    out = torch.empty(mm, n)
    r = rate(lambda: torch.mm(a, b, out=out), seconds)
    return {"name": name, "rate": r, "gflops": 2.0 * mm * k * n * r / 1e9}


def main():
    # Two threads unless QUORRIDGE_PEER_THREADS says otherwise.
    torch.set_num_threads(int(os.environ.get("QUORRIDGE_PEER_THREADS", "2")))
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    names = sys.argv[2:] or [f"{k}/{s}" for k in ("train_step", "evaluate") for s in SHAPES] + [
        f"matmul/m:{m}/k:{k}/n:{n}" for (m, k, n) in
        [(32, 32, 3000), (32, 32, 96), (64, 128, 3000), (64, 128, 384), (64, 384, 128), (64, 128, 128), (512, 512, 512)]]
    for name in names:
        print(json.dumps(run_one(name, seconds)), flush=True)


if __name__ == "__main__":
    main()
