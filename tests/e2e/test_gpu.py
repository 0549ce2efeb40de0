#!/usr/bin/python3
# The gpu command in a build without CUDA: the heading, the probe's line on
# standard error and the warning, exit status 0.
import unittest

import harness

HEADING = "\n── CUDA 设备 ─────────────────────────────────────────────────────────────────\n"


class GpuWithoutDevice(unittest.TestCase):
    def test_reports_no_device_and_exits_zero(self):
        for args in ([], ["--selftest"]):
            with self.subTest(args=args):
                r = harness.run(["gpu", *args])
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.stdout, HEADING + "  警告 无可用 CUDA 设备，训练将回退 CPU\n")
                self.assertEqual(r.stderr, "  [gpu] No CUDA devices found\n")

    def test_warning_is_yellow_with_colour(self):
        r = harness.run(["gpu"], env=harness.make_env(color=True, QUORRIDGE_FORCE_TTY="1"))
        self.assertEqual(r.status, 0, r)
        self.assertIn("  \x1b[33m警告\x1b[0m 无可用 CUDA 设备，训练将回退 CPU\n", r.stdout)


if __name__ == "__main__":
    unittest.main()
