#!/usr/bin/python3
# QUORRIDGE_ISA: a forced kernel build trains to the same checkpoint as the
# default one, and a build that cannot run here is refused before any command.
import json
import os
import unittest

from harness import Workdir, make_env, run


def cpu_flags():
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


FLAGS = cpu_flags()
SUPPORTED = ["generic"] + [isa for isa, flag in (("avx2", "avx2"), ("avx512", "avx512f")) if flag in FLAGS]


class ForcedBuild(unittest.TestCase):
    def test_every_supported_build_trains_the_same_weights(self):
        weights = {}
        for isa in SUPPORTED:
            with Workdir() as w:
                r = w.run(["train", "--data", "toy", "--steps", "12", "--out", "m.json"],
                          env=make_env(QUORRIDGE_ISA=isa, QUORRIDGE_THREADS="2"))
                self.assertEqual(r.status, 0, r)
                with open(os.path.join(w.path, "m.json"), encoding="utf-8") as f:
                    ck = json.load(f)
                weights[isa] = {k: ck[k] for k in ("embed", "pool", "final_gain", "out_w", "out_b", "val_loss")}
        for isa in SUPPORTED[1:]:
            self.assertEqual(weights[isa], weights["generic"], isa)

    def test_unknown_or_unsupported_builds_are_refused(self):
        cases = [("bogus", "QUORRIDGE_ISA=bogus: unknown instruction set (one of: avx512, avx2, generic)")]
        for isa, flag in (("avx2", "avx2"), ("avx512", "avx512f")):
            if flag not in FLAGS:
                cases.append((isa, f"QUORRIDGE_ISA={isa}: this processor cannot run the {isa} kernels"))
        for value, message in cases:
            r = run(["version"], env=make_env(QUORRIDGE_ISA=value))
            self.assertEqual((r.status, r.stdout, r.stderr), (1, "", f"错误 {message}\n"), value)


if __name__ == "__main__":
    unittest.main()
