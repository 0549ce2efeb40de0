#!/usr/bin/python3
# The executable exports NvOptimusEnablementCuda (value 1) in its dynamic
# symbol table, where the driver of hybrid-graphics laptops looks for it.
import subprocess
import unittest

import harness


class OptimusExport(unittest.TestCase):
    def test_symbol_is_in_the_dynamic_table(self):
        r = subprocess.run(["nm", "-D", "--defined-only", harness.BIN], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"(?m)^[0-9a-f]+ D NvOptimusEnablementCuda$")


if __name__ == "__main__":
    unittest.main()
