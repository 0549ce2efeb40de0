#!/usr/bin/python3
# Reads the engine's Google Benchmark JSON files and the peer's JSON lines from
# one folder and prints our rates, the peer's, and their ratios (best of each).
import glob
import json
import os
import re
import sys

folder = sys.argv[1]
ours, peer, peak = {}, {}, {}
for path in glob.glob(os.path.join(folder, "ours.*.json")):
    with open(path) as f:
        data = json.load(f)
    for b in data["benchmarks"]:
        name = re.sub(r"/(min_time:[^/]*|real_time|threads:\d+)", "", b["run_name"] if "run_name" in b else b["name"])
        if b["name"].startswith("peak"):
            key = "threads:" + str(b.get("threads", 1))
            peak[key] = max(peak.get(key, 0), b["GFLOPs"] / 1e9 if b["GFLOPs"] > 1e6 else b["GFLOPs"])
            continue
        for counter in ("steps_per_s", "batches_per_s", "GFLOPs"):
            if counter in b:
                v = b[counter] / 1e9 if counter == "GFLOPs" and b[counter] > 1e6 else b[counter]
                ours[name] = max(ours.get(name, 0), v)
for path in glob.glob(os.path.join(folder, "peer.*.jsonl")):
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            v = r.get("gflops", r["rate"])
            peer[r["name"]] = max(peer.get(r["name"], 0), v)

targets = {"train_step/S3000": 4.0, "train_step/S100": 10.0, "train_step/M3000": 1.5}
print(f"{'benchmark':<28}{'ours':>12}{'PyTorch':>12}{'ratio':>9}{'target':>9}")
for name in sorted(ours, key=lambda n: (n.split("/")[0] != "train_step", n)):
    unit = "GFLOP/s" if name.startswith("matmul") else "/s"
    p = peer.get(name)
    ratio = f"{ours[name] / p:.2f}x" if p else "-"
    target = f"{targets[name]:.1f}x" if name in targets else ""
    print(f"{name:<28}{ours[name]:>12.2f}{(p or 0):>12.2f}{ratio:>9}{target:>9}   {unit}")
for key in sorted(peak):
    print(f"machine peak (fused multiply-add, {key}): {peak[key]:.1f} GFLOP/s")
if peak:
    best = max(ours.get(n, 0) for n in ours if n.startswith("matmul/m:512"))
    top = max(peak.values())
    print(f"matmul 512^3: {best:.1f} GFLOP/s = {100 * best / top:.0f}% of the measured peak "
          f"(products are a multiply then an add, never fused: at most half of the peak)")
