#!/usr/bin/python3
# Reads the engine's Google Benchmark JSON files (ours.<rep>.*.json) and the
# peer's JSON lines (peer.jsonl, each with its "rep") from one folder. For every
# benchmark and repeat the pair's ratio is ours / the peer's best of that
# repeat; the table gives the medians over the repeats.
import collections
import glob
import json
import os
import re
import statistics
import sys

folder = sys.argv[1]
ours = collections.defaultdict(dict)   # name -> rep -> value
peer = collections.defaultdict(dict)
peak = collections.defaultdict(list)   # threads -> values


def clean(name):
    return re.sub(r"/(min_time:[^/]*|real_time|threads:\d+)", "", name)


for path in glob.glob(os.path.join(folder, "ours.*.json")):
    rep = int(os.path.basename(path).split(".")[1])
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        name = clean(b.get("run_name", b["name"]))
        if name.startswith("peak"):
            peak[b.get("threads", 1)].append(b["GFLOPs"])
            continue
        for counter, scale in (("steps_per_s", 1), ("batches_per_s", 1), ("GFLOPs", 1)):
            if counter in b:
                ours[name][rep] = max(ours[name].get(rep, 0), b[counter] / scale)
with open(os.path.join(folder, "peer.jsonl")) as f:
    for line in f:
        r = json.loads(line)
        v = r.get("gflops", r["rate"])
        peer[r["name"]][r["rep"]] = max(peer[r["name"]].get(r["rep"], 0), v)

targets = {"train_step/S3000": 4.0, "train_step/S100": 10.0, "train_step/M3000": 1.5}
print(f"{'benchmark':<26}{'ours':>10}{'PyTorch':>10}{'ratio':>9}{'range':>15}{'target':>8}")
for name in sorted(ours, key=lambda n: (n.split("/")[0] != "train_step", n.split("/")[0] != "evaluate", n)):
    reps = sorted(set(ours[name]) & set(peer.get(name, {})))
    unit = "GFLOP/s" if name.startswith("matmul") else "per s"
    if not reps:
        print(f"{name:<26}{statistics.median(ours[name].values()):>10.2f}{'-':>10}")
        continue
    ratios = [ours[name][r] / peer[name][r] for r in reps]
    o = statistics.median(ours[name][r] for r in reps)
    p = statistics.median(peer[name][r] for r in reps)
    target = f"{targets[name]:.1f}x" if name in targets else ""
    spread = f"{min(ratios):.2f}-{max(ratios):.2f}x"
    print(f"{name:<26}{o:>10.2f}{p:>10.2f}{statistics.median(ratios):>8.2f}x{spread:>15}{target:>8}   {unit}")
for threads in sorted(peak):
    print(f"machine peak, fused multiply-add, {threads} thread(s): {max(peak[threads]):.1f} GFLOP/s (best of the repeats)")
if peak and "matmul/m:512/k:512/n:512" in ours:
    best = max(ours["matmul/m:512/k:512/n:512"].values())
    top = max(max(v) for v in peak.values())
    print(f"matmul 512^3: {best:.1f} GFLOP/s, {100 * best / top:.0f}% of the measured peak "
          f"(a multiply then an add per term, never fused)")
