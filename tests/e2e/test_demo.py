#!/usr/bin/python3
# The demo: a fixed evolution on the toy corpus, its screen, and the same
# generations and fitness values on every run.
import re
import unittest

from harness import Workdir, make_env, run

HEADER = ("════ 快速演示（toy 合成语料）════\n"
          "设备    CPU\n"
          "种群    8 个体 × 4 代\n"
          "宽度    d_model 32\n"
          "每体    20 步\n")

GEN_LINE = re.compile(r"^  第 *(\d+)代 │ 最优 \S+ │ 均值 \S+ │ id +\d+ │ \d+ 层 │ \d+ 组 │ .+$", re.M)
CHAMPION = re.compile(r"\n── 冠军 ──\nid \d+ · 第 \d+ 代 · d_model 32 · 展开 \d+ 层 · \d+ 组参数 · "
                      r"适应度 Some\([0-9.e-]+\) · val Some\([0-9.e-]+\)\n\S.*\n")


class Demo(unittest.TestCase):
    def test_demo_screen_and_determinism(self):
        with Workdir() as w:
            a = w.run(["demo"], env=make_env(QUORRIDGE_THREADS="1"))
            b = w.run(["demo"])
            self.assertEqual(a.status, 0, a)
            self.assertTrue(a.stdout.startswith(HEADER), a.stdout)
            self.assertEqual([int(g) for g in GEN_LINE.findall(a.stdout)], [0, 1, 2, 3])
            self.assertRegex(a.stdout, CHAMPION)
            retrainings = a.stdout.count("  ↳ 冠军权重已保留（genome ")
            self.assertGreaterEqual(retrainings, 1)
            self.assertTrue(a.stdout.endswith(f"评估次数: {32 + retrainings}\n"), a.stdout[-200:])
            self.assertRegex(a.stdout, r"\n最近一次突变: .+\n")
            # On a machine without a device: the probe line once, and no note about
            # device memory or head sizes, which would blame what is not there.
            self.assertEqual(a.stderr.count("  [gpu] No CUDA devices found\n"), 1)
            self.assertNotIn("显存", a.stderr)
            # The same seed gives the same run, whatever the number of workers.
            self.assertEqual(a.stdout, b.stdout)
            self.assertEqual(a.stderr, b.stderr)
            # Nothing is written.
            self.assertEqual(sorted(__import__("os").listdir(w.path)), [])

    def test_demo_takes_no_options(self):
        r = run(["demo", "--pop", "3"])
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, "错误 未知参数 --pop；quorridge --help 可查看全部参数\n")


if __name__ == "__main__":
    unittest.main()
