#!/usr/bin/python3
# A real run: the default training run on the Tang poems learns, i.e. its best
# validation loss ends clearly below the loss of the first validation (step 10).
import re
import unittest

import harness


class TangDefaultRun(unittest.TestCase):
    def test_default_run_learns(self):
        with harness.Workdir() as w:
            w.copy_corpus("tang-poems")
            r = w.run(["train", "--data", "tang-poems"], timeout=900)
            self.assertEqual(r.status, 0, r)
            self.assertIn("  计划       300 步  |  批大小 16  |  学习率 0.06 → 0.00600（warmup 30）  |  每 10 步验证\n",
                          r.stdout)
            first = float(re.search(r"^  \[   10/300\] val (\d+\.\d+) ", r.stdout, re.M).group(1))
            best = float(re.search(r"^  最优 val   (\d+\.\d+)（第 \d+ 步）$", r.stdout, re.M).group(1))
            self.assertLess(best, first - 0.5, r.stdout)
            self.assertIn("\n── 训练完成 ", r.stdout)


if __name__ == "__main__":
    unittest.main()
