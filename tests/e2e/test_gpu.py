#!/usr/bin/python3
# The gpu command on a machine without a CUDA device: the heading, the probe's
# line on standard error and the warning, exit status 0. The probe finds the
# emulated device only when QUORRIDGE_SIM_GPU=1 asks for it.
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


class EmulatedDeviceOnRequest(unittest.TestCase):
    def test_probed_only_when_asked_for(self):
        for value, line in (("1", "  [gpu] INIT OK: Quorridge emulated GPU (CPU) (4096 MB)\n"),
                            ("0", "  [gpu] No CUDA devices found\n")):
            with self.subTest(QUORRIDGE_SIM_GPU=value):
                r = harness.run(["train", "--data", "toy", "--steps", "1", "--out", "one.json"],
                                env=harness.make_env(QUORRIDGE_SIM_GPU=value))
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.stderr.splitlines(keepends=True)[0], line)


if __name__ == "__main__":
    unittest.main()
