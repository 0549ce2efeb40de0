#!/usr/bin/python3
# The CUDA build on a machine without a CUDA device: it carries device code, yet
# starts without a driver, finds no device and trains on the CPU. Skipped for
# programs built without CUDA.
import unittest

import harness


def built_with_cuda():
    """Whether the program under test carries device code (a CUDA build)."""
    with open(harness.BIN, "rb") as f:
        return b".nv_fatbin" in f.read()


@unittest.skipUnless(built_with_cuda(), "the program was built without CUDA")
class CudaBuildWithoutDevice(unittest.TestCase):
    def test_finds_no_device_and_trains_on_the_cpu(self):
        r = harness.run(["train", "--data", "toy", "--steps", "1", "--out", "one.json"])
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.stderr.startswith("  [gpu] No CUDA devices found\n注意 没有可用的 CUDA 设备，本次在 CPU 上训练"),
                        r)
        self.assertIn("  设备       CPU\n", r.stdout)



if __name__ == "__main__":
    unittest.main()
