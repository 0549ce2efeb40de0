#!/usr/bin/python3
# Optional runs on the large shared corpora (QUORRIDGE_TEST_DATA): skipped,
# with the reason, where they are not present. The default training run on
# the whole Tang corpus (8,000 poems and its own validation file) learns.
import re
import unittest

import harness


class LargeCorpora(unittest.TestCase):
    def test_default_run_on_the_whole_tang_corpus_learns(self):
        harness.large_corpus(self, "tang-poems")
        with harness.Workdir() as w:
            w.copy_corpus("tang-poems", root=harness.TEST_DATA)
            r = w.run(["train", "--data", "tang-poems"], timeout=900)
            self.assertEqual(r.status, 0, r)
            self.assertIn("  样本       全部 8,000 条\n", r.stdout)
            first = float(re.search(r"^  \[   10/300\] val (\d+\.\d+) ", r.stdout, re.M).group(1))
            best = float(re.search(r"^  最优 val   (\d+\.\d+)（第 \d+ 步）$", r.stdout, re.M).group(1))
            self.assertLess(best, first - 0.5, r.stdout)


if __name__ == "__main__":
    unittest.main()
