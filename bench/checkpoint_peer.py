#!/usr/bin/python3
# The reference for the checkpoint benchmark: Python's json module loading and
# dumping the same checkpoint file. Prints one line "load_s dump_s load_cpu_s
# dump_cpu_s": wall-clock and processor seconds of each side.
# Usage: checkpoint_peer.py <checkpoint.json> <scratch output path>
import json
import os
import sys
import time

src, out = sys.argv[1], sys.argv[2]

t0 = time.perf_counter()
c0 = time.process_time()
with open(src, "r", encoding="utf-8") as f:
    obj = json.load(f)
t1 = time.perf_counter()
c1 = time.process_time()
with open(out, "w", encoding="utf-8") as f:
    # The compact layout the program writes, forced to disk as the program does.
    json.dump(obj, f, separators=(",", ":"), ensure_ascii=False)
    f.flush()
    os.fsync(f.fileno())
t2 = time.perf_counter()
c2 = time.process_time()
os.remove(out)
print(f"{t1 - t0:.6f} {t2 - t1:.6f} {c1 - c0:.6f} {c2 - c1:.6f}")
