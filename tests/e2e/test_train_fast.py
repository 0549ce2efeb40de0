#!/usr/bin/python3
# The options of a faster first model: AdamW with its moments beside the
# checkpoint and picked up when it is continued, a run planned for a time
# budget, and validations on a fixed subset of the windows.
import os
import re
import unittest

import harness


def train(w, *args):
    return w.run(["train", "--cpu", *args])


class FastTraining(unittest.TestCase):
    def test_adamw_moments_travel_with_the_checkpoint(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--optim", "adamw", "--steps", "20", "--out", "a.json")
            self.assertEqual(r.status, 0, r)
            self.assertIn("  优化器     AdamW", r.stdout)
            self.assertIn("学习率 0.003 → 0.00030", r.stdout)
            self.assertTrue(os.path.isfile(os.path.join(w.path, "a.json.moments")))
            self.assertTrue(r.stdout.endswith("quorridge train --model a.json --optim adamw --steps 200\n"), r.stdout)

            again = train(w, "--data", "toy", "--model", "a.json", "--optim", "adamw", "--steps", "5", "--out", "b.json")
            self.assertEqual(again.status, 0, again)
            self.assertIn("  动量       接续 a.json.moments（已更新 ", again.stdout)
            self.assertIn("学习率 0.001 → 0.00010", again.stdout)
            self.assertNotIn("本次从新的动量开始", again.stderr)

            # Moments of other weights, and none at all: fresh moments, said once.
            os.replace(os.path.join(w.path, "b.json.moments"), os.path.join(w.path, "a.json.moments"))
            other = train(w, "--data", "toy", "--model", "a.json", "--optim", "adamw", "--steps", "2", "--out", "c.json")
            self.assertEqual(other.status, 0, other)
            self.assertIn("注意 a.json 旁边的动量文件属于另一组权重，本次从新的动量开始\n", other.stderr)
            os.remove(os.path.join(w.path, "a.json.moments"))
            none = train(w, "--data", "toy", "--model", "a.json", "--optim", "adamw", "--steps", "2", "--out", "c.json")
            self.assertEqual(none.status, 0, none)
            self.assertIn("注意 a.json 旁边没有 AdamW 动量文件，本次从新的动量开始\n", none.stderr)
            self.assertNotIn("动量       接续", none.stdout)

            # SGD writes no moments and says nothing of them.
            sgd = train(w, "--data", "toy", "--steps", "2", "--out", "d.json")
            self.assertEqual(sgd.status, 0, sgd)
            self.assertFalse(os.path.exists(os.path.join(w.path, "d.json.moments")))
            self.assertNotIn("AdamW", sgd.stdout + sgd.stderr)

    def test_time_budget_and_subset_validation(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--time", "3s", "--eval-windows", "3", "--out", "t.json")
            self.assertEqual(r.status, 0, r)
            self.assertRegex(r.stdout, r"  时间预算   [\d.]+s  \|  实测每步 [\d.]+ ms  \|  验证 3 个窗口\n")
            self.assertIn("  全部验证窗口 最优权重 val ", r.stdout)
            self.assertIn("── 训练完成 ", r.stdout)
            self.assertTrue(os.path.isfile(os.path.join(w.path, "t.json")))

            sub = train(w, "--data", "toy", "--steps", "4", "--eval-every", "2", "--eval-windows", "3", "--out", "s.json")
            self.assertEqual(sub.status, 0, sub)
            self.assertIn("  验证窗口   定期验证用其中 3 个，结束时用全部 8 个确认\n", sub.stdout)

    def test_adamw_trains_on_the_gpu_and_its_moments_continue_on_either_device(self):
        with harness.Workdir() as w:
            env = harness.make_env(QUORRIDGE_SIM_GPU="1")
            short = ["--data", "toy", "--optim", "adamw", "--seq", "16", "--batch", "4"]
            r = w.run(["train", *short, "--steps", "3", "--gpu-only", "--out", "g.json"], env=env)
            self.assertEqual(r.status, 0, r)
            self.assertNotIn("注意", r.stderr)
            self.assertRegex(r.stdout, r"  设备       GPU · .+\n")
            self.assertIn("  优化器     AdamW", r.stdout)
            self.assertTrue(os.path.isfile(os.path.join(w.path, "g.json.moments")))

            # The moments the device wrote continue on the device and on the CPU.
            for device, out in (("--gpu-only", "h.json"), ("--cpu", "c.json")):
                again = w.run(["train", *short, "--model", "g.json", "--steps", "2", device, "--out", out], env=env)
                self.assertEqual(again.status, 0, again)
                self.assertIn("  动量       接续 g.json.moments（已更新 ", again.stdout)
                self.assertNotIn("本次从新的动量开始", again.stderr)
            self.assertTrue(os.path.isfile(os.path.join(w.path, "h.json.moments")))

    def test_bad_values_are_refused_before_anything_loads(self):
        for args, message in [
            (["--optim", "adam"], "--optim 只能是 sgd 或 adamw，收到 'adam'"),
            (["--time", "10x"], "--time 需要时长，例如 90s、5m、1h，收到 '10x'"),
            (["--recipe", "slow"], "--recipe 只有 fast，收到 'slow'"),
            (["--eval-windows", "many"], None),
        ]:
            r = harness.run(["train", "--data", "toy", *args])
            self.assertEqual(r.status, 1, args)
            self.assertEqual(r.stdout, "", args)
            if message:
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
