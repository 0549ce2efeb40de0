#!/usr/bin/python3
# Runs under Debian's python3 (python3-torch). The peer of generate_bench: the
# same d_model 128, 4-layer model (embedding scaled by sqrt(d), pre-norm blocks
# with rotary attention and a SwiGLU feed-forward, final RMS norm, output
# layer) decoding one token at a time with a key/value cache in PyTorch on the
# CPU, sampling with temperature 0.8 and top-k 20, over a whole context of 64
# and of 512 positions. Prints one JSON object per context length.
import json
import math
import sys
import time

import torch

D, LAYERS, HEADS, D_FF = 128, 4, 4, 384
DH = D // HEADS


def main():
    min_seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    vocab = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    g = torch.Generator().manual_seed(0)

    def glorot(r, c):
        return torch.randn(r, c, generator=g) * math.sqrt(2.0 / (r + c))

    embed = torch.randn(vocab, D, generator=g) / math.sqrt(D)
    blocks = []
    for _ in range(LAYERS):
        blocks.append(dict(wq=glorot(D, D), wk=glorot(D, D), wv=glorot(D, D), wo=glorot(D, D),
                           bq=torch.zeros(D), bk=torch.zeros(D), bv=torch.zeros(D), bo=torch.zeros(D),
                           w_gate=glorot(D, D_FF), w_up=glorot(D, D_FF), w_down=glorot(D_FF, D),
                           b_gate=torch.zeros(D_FF), b_up=torch.zeros(D_FF), b_down=torch.zeros(D),
                           n1=torch.ones(D), n2=torch.ones(D)))
    final_gain, out_w, out_b = torch.ones(D), glorot(D, vocab), torch.zeros(vocab)
    half = DH // 2
    inv_freq = 1.0 / torch.pow(10000.0, torch.arange(half, dtype=torch.float32) * 2 / DH)
    excluded = torch.tensor([0, 1])

    def rms(x, gain):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6) * gain

    def rope(x, pos):  # x is [h, dh]
        ang = pos * inv_freq
        c, s = torch.cos(ang), torch.sin(ang)
        x1, x2 = x[:, :half], x[:, half:]
        return torch.cat([c * x1 - s * x2, s * x1 + c * x2], dim=-1)

    def step(token, pos, cache):
        x = embed[token] * math.sqrt(D)
        for b, (ks, vs) in zip(blocks, cache):
            xn = rms(x, b["n1"])
            q = (xn @ b["wq"] + b["bq"]).view(HEADS, DH)
            k = (xn @ b["wk"] + b["bk"]).view(HEADS, DH)
            v = (xn @ b["wv"] + b["bv"]).view(HEADS, DH)
            ks[:, pos] = rope(k, pos)
            vs[:, pos] = v
            scores = torch.einsum("hd,hnd->hn", rope(q, pos), ks[:, :pos + 1]) / math.sqrt(DH)
            o = torch.einsum("hn,hnd->hd", torch.softmax(scores, -1), vs[:, :pos + 1]).reshape(D)
            x = x + o @ b["wo"] + b["bo"]
            xn = rms(x, b["n2"])
            h = torch.nn.functional.silu(xn @ b["w_gate"] + b["b_gate"]) * (xn @ b["w_up"] + b["b_up"])
            x = x + h @ b["w_down"] + b["b_down"]
        return rms(x, final_gain) @ out_w + out_b

    def sample(logits):
        logits = logits.clone()
        logits[excluded] = -float("inf")
        top, ids = torch.topk(logits, 20)
        probs = torch.softmax(top / 0.8, -1)
        return int(ids[torch.multinomial(probs, 1)])

    with torch.no_grad():
        for ctx in (64, 512):
            per_token = [0.0] * ctx
            rounds, total = 0, 0.0
            while rounds < 3 or total < min_seconds:
                cache = [(torch.zeros(HEADS, ctx, DH), torch.zeros(HEADS, ctx, DH)) for _ in range(LAYERS)]
                token = 6
                start = last = time.perf_counter()
                for pos in range(ctx):
                    token = sample(step(token, pos, cache))
                    now = time.perf_counter()
                    per_token[pos] += now - last
                    last = now
                total += last - start
                rounds += 1
            mean_us = lambda a, b: sum(per_token[a:b]) / ((b - a) * rounds) * 1e6
            print(json.dumps({"impl": "pytorch", "threads": threads, "ctx": ctx, "vocab": vocab,
                              "tok_per_s": round(ctx * rounds / total, 1),
                              "us_first32": round(mean_us(0, 32), 2), "us_last32": round(mean_us(ctx - 32, ctx), 2)}))


if __name__ == "__main__":
    main()
