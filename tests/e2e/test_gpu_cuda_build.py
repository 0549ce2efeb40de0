#!/usr/bin/python3
# The CUDA build on a machine without a CUDA device: it carries device code, yet
# starts without a driver, finds no device and trains on the CPU. Skipped for
# programs built without CUDA.
import struct
import subprocess
import unittest

import harness


def built_with_cuda():
    """Whether the program under test carries device code (a CUDA build)."""
    with open(harness.BIN, "rb") as f:
        return b".nv_fatbin" in f.read()


def device_images():
    """The (kind, architecture) of every image in the program's device code,
    read from the fat binaries in its .nv_fatbin section."""
    sections = subprocess.run(["readelf", "-S", "-W", harness.BIN], capture_output=True, text=True,
                              check=True).stdout
    line = next(l for l in sections.splitlines() if " .nv_fatbin " in l)
    fields = line.split("]", 1)[1].split()
    offset, size = int(fields[3], 16), int(fields[4], 16)
    with open(harness.BIN, "rb") as f:
        f.seek(offset)
        data = f.read(size)
    images, p = [], 0
    while p + 16 <= len(data):
        magic, _, header, body = struct.unpack_from("<IHHQ", data, p)
        if magic != 0xBA55ED50:
            p += 8
            continue
        q, end = p + header, p + header + body
        while q < end:
            kind, _, entry_header, entry_size = struct.unpack_from("<HHIQ", data, q)
            arch = struct.unpack_from("<I", data, q + 28)[0]
            images.append(({1: "ptx", 2: "sass"}.get(kind, kind), arch))
            q += entry_header + entry_size
        p = end
    return images


@unittest.skipUnless(built_with_cuda(), "the program was built without CUDA")
class CudaBuildWithoutDevice(unittest.TestCase):
    def test_carries_machine_code_for_three_architectures_and_ptx(self):
        self.assertEqual(sorted(set(device_images())),
                         [("ptx", 86), ("sass", 75), ("sass", 80), ("sass", 86)])

    def test_needs_no_cuda_library_to_start(self):
        dynamic = subprocess.run(["readelf", "-d", "-W", harness.BIN], capture_output=True, text=True,
                                 check=True).stdout
        needed = [l for l in dynamic.splitlines() if "(NEEDED)" in l]
        self.assertTrue(needed)
        self.assertFalse([l for l in needed if "cuda" in l.lower()], needed)

    def test_finds_no_device_and_trains_on_the_cpu(self):
        r = harness.run(["train", "--data", "toy", "--steps", "1", "--out", "one.json"])
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.stderr.startswith("  [gpu] No CUDA devices found\n注意 没有可用的 CUDA 设备，本次在 CPU 上训练"),
                        r)
        self.assertIn("  设备       CPU\n", r.stdout)



if __name__ == "__main__":
    unittest.main()
