#!/usr/bin/python3
# Whole runs on the GPU path, on the emulated device (QUORRIDGE_SIM_GPU=1): the
# gpu command names the device and runs its self-test; train and evolve train
# there, and the checkpoints they write, evaluated again on the CPU, give the
# validation loss the device measured; the S and Q keys save weights copied
# back from the device. Runs are kept short: the emulated device is slow.
#
# Tolerance of the CPU re-evaluation: the device sums in other orders and uses
# the approximate reciprocal square root (see the GPU trainer's unit tests),
# a relative difference of order 1e-6 per operation; 1e-4 relative on a loss
# leaves ample room for that and none for a wrong weight or a stale download.
import io
import json
import os
import re
import shlex
import unittest

import harness

SIM = {"QUORRIDGE_SIM_GPU": "1"}
DEVICE_ROW = re.compile(r"^  设备       GPU · (.+)（显存 \d+ MB 可用 / \d+ MB）$", re.M)
INIT_LINE = re.compile(r"^  \[gpu\] INIT OK: (.+) \(\d+ MB\)$", re.M)
VAL_LINE = re.compile(r"^  \[ *\d+/\d+\] val (\S+) ", re.M)


def sim_env(**extra):
    return harness.make_env(**SIM, **extra)


def checkpoint(w, path):
    with open(os.path.join(w.path, path), encoding="utf-8") as f:
        return json.load(f)


def weights(ck):
    return {k: ck[k] for k in ("embed", "pool", "final_gain", "out_w", "out_b")}


def cpu_validation(test, w, path):
    """The validation loss of a checkpoint's weights on the CPU: one step at
    learning rate 0 (the first warm-up step) and its validation."""
    r = w.run(["train", "--model", path, "--data", "toy", "--steps", "1", "--seq", "16", "--cpu",
               "--out", "cpu-check.json"])
    test.assertEqual(r.status, 0, r)
    vals = VAL_LINE.findall(r.stdout)
    test.assertEqual(len(vals), 1, r.stdout)
    return float(vals[0])


class EmulatedDevice(unittest.TestCase):
    def assert_close(self, a, b):
        self.assertLessEqual(abs(a - b), 1e-4 * abs(b), f"{a} vs {b}")

    def test_gpu_command_names_the_emulated_device_and_runs_the_selftest(self):
        # The self-test's products take some 25 processor seconds on the
        # emulated device, and many times that on the clock of a loaded
        # machine: only the test run's own limit bounds it.
        r = harness.run(["gpu"], env=sim_env(), timeout=None)
        self.assertEqual(r.status, 0, r)
        name = INIT_LINE.search(r.stderr)
        self.assertIsNotNone(name, r.stderr)
        self.assertIn("emulated", name.group(1).lower())
        self.assertIn(f"  设备       {name.group(1)}\n", r.stdout)
        self.assertRegex(r.stdout, r"  显存       \d+ MB 可用 / \d+ MB 总计\n")
        self.assertRegex(r.stdout, r"  自检       10 次 1024×1024 矩阵乘 \d+\.\d ms（\d+ GFLOPS）· 内核确实跑了\n")

    def test_train_runs_on_the_device_and_its_checkpoint_evaluates_alike_on_the_cpu(self):
        with harness.Workdir() as w:
            r = w.run(["train", "--data", "toy", "--steps", "6", "--eval-every", "3", "--seq", "16", "--batch", "4",
                       "--gpu-only", "--out", "gpu.json"],
                      env=sim_env())
            self.assertEqual(r.status, 0, r)
            self.assertRegex(r.stderr, INIT_LINE)
            self.assertNotIn("注意", r.stderr)
            self.assertRegex(r.stdout, DEVICE_ROW)
            ck = checkpoint(w, "gpu.json")
            self.assert_close(cpu_validation(self, w, "gpu.json"), ck["val_loss"])

    def test_evolve_scores_on_the_device_and_its_champion_evaluates_alike_on_the_cpu(self):
        with harness.Workdir() as w:
            r = w.run(["evolve", "--data", "toy", "--pop", "4", "--gens", "2", "--steps", "5", "--gpu-only",
                       "--out", "champ.json"], env=sim_env())
            self.assertEqual(r.status, 0, r)
            self.assertRegex(r.stderr, INIT_LINE)
            self.assertNotIn("GPU 训练器不可用", r.stderr)
            self.assertRegex(r.stdout, r"  设备\s+GPU · .+（显存 \d+ MB 可用 / \d+ MB）\n")
            ck = checkpoint(w, "champ.json")
            self.assert_close(cpu_validation(self, w, "champ.json"), ck["val_loss"])

    def test_s_and_q_save_weights_copied_back_from_the_device(self):
        with harness.Workdir() as w:
            # The initial weights, written by a CPU run whose only step has learning rate 0.
            r = w.run(["train", "--data", "toy", "--steps", "1", "--seq", "16", "--cpu", "--out", "initial.json"])
            self.assertEqual(r.status, 0, r)
            initial = weights(checkpoint(w, "initial.json"))

            cmd = (f"{shlex.quote(harness.BIN)} train --data toy --steps 100000 --eval-every 100000 "
                   "--out final.json; echo \"STATUS $?\"")
            import pexpect
            child = pexpect.spawn("/bin/sh", ["-c", cmd], cwd=w.path, env=sim_env(), dimensions=(24, 100),
                                  encoding="utf-8", timeout=300)
            child.logfile_read = io.StringIO()
            child.expect("热键")
            child.expect(r"\b3/100000  loss")
            child.send("s")
            child.expect("手动存档")
            child.expect(r"\b6/100000  loss")
            child.send("q")
            child.expect("训练中断")
            harness.pty_output(child)
            out = child.logfile_read.getvalue().replace("\r\n", "\n")
            self.assertIn("STATUS 0", out)
            s_path = re.search(r"手动存档 (\S+)", out).group(1)
            q_path = re.search(r"已停止并保存当前权重 (\S+)", out).group(1)
            saved_s, saved_q = weights(checkpoint(w, s_path)), weights(checkpoint(w, q_path))
            # Both hold trained weights (a stale host copy would still be the
            # initial ones), the later one trained further, and the output
            # file holds the same current weights as the Q file.
            self.assertNotEqual(saved_s, initial)
            self.assertNotEqual(saved_q, saved_s)
            self.assertEqual(weights(checkpoint(w, "final.json")), saved_q)


if __name__ == "__main__":
    unittest.main()
