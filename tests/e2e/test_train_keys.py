#!/usr/bin/python3
# The S and Q hot keys of a training run on a pseudo-terminal: S saves a
# "manual" file named for the step that runs next and training goes on; Q saves
# the same way and stops with 训练中断, still writing the output file; the
# terminal is back in its original mode afterwards.
import io
import json
import os
import re
import shlex
import unittest

import harness

STEP_LINE = re.compile(r"^  \[ *(\d+)/\d+\] val ")


def screen_lines(text):
    """The lines as they stay on screen: a live bar cleared with '\\r' leaves
    only what follows the last '\\r' of each line."""
    return [l.rsplit("\r", 1)[-1] for l in text.replace("\r\n", "\n").split("\n")]


def params(path):
    with open(path, encoding="utf-8") as f:
        ck = json.load(f)
    return {k: ck[k] for k in ("embed", "pool", "final_gain", "out_w", "out_b")}, ck["val_loss"]


class HotKeys(unittest.TestCase):
    def spawn(self, w, train_args):
        # A shell on the pseudo-terminal reports the terminal mode before and after the run.
        cmd = (f"stty -g; echo BEGIN; {shlex.quote(harness.BIN)} train {' '.join(train_args)}; "
               "echo \"STATUS $?\"; stty -g")
        import pexpect
        child = pexpect.spawn("/bin/sh", ["-c", cmd], cwd=w.path, env=harness.make_env(),
                              dimensions=(24, 100), encoding="utf-8", timeout=120)
        child.logfile_read = io.StringIO()
        return child

    def drive(self, w, train_args, script):
        """Runs train on the pseudo-terminal, sending the keys "s" and "q" of the
        script and waiting for its other entries (patterns) in order."""
        child = self.spawn(w, train_args)
        for item in script:
            if item in ("s", "q"):
                child.send(item)
            else:
                child.expect(item)
        return self.finish(child)

    def finish(self, child):
        _, status = harness.pty_output(child)
        out = child.logfile_read.getvalue().replace("\r\n", "\n")
        self.assertEqual(status, 0, out)
        lines = screen_lines(out)
        modes = [l for l in lines if re.fullmatch(r"[0-9a-f:]+", l)]
        self.assertEqual(len(modes), 2, out)
        self.assertEqual(modes[0], modes[1], "terminal mode restored")
        self.assertIn("STATUS 0", lines)
        return out, lines

    def test_s_saves_the_next_step_and_goes_on_then_q_stops_and_saves(self):
        with harness.Workdir() as w:
            val = r"\[ +\d+/100000\] val"
            out, lines = self.drive(w, ["--data", "toy", "--steps", "100000", "--eval-every", "1"],
                                    ["热键", r"\[ +50/100000\] val", "s", "手动存档", val, val, "q", "训练中断"])

            saved = [i for i, l in enumerate(lines) if "已保存 手动存档 " in l]
            self.assertEqual(len(saved), 1, out)
            i = saved[0]
            s_path = re.search(r"手动存档 (\S+)$", lines[i]).group(1)
            before = int(STEP_LINE.match(lines[i - 1]).group(1))
            after = int(STEP_LINE.match(lines[i + 1]).group(1))
            self.assertEqual(after, before + 1, out)
            self.assertRegex(s_path, rf"^models/quorridge-manual-toy-d32-l2-h4-step{after}-\d{{8}}-\d{{6}}\.json$")

            q = [i for i, l in enumerate(lines) if "中断 已停止并保存当前权重 " in l]
            self.assertEqual(len(q), 1, out)
            q_path = re.search(r"当前权重 (\S+)$", lines[q[0]]).group(1)
            last = int(STEP_LINE.match(lines[q[0] - 1]).group(1))
            self.assertRegex(q_path, rf"^models/quorridge-manual-toy-d32-l2-h4-step{last + 1}-\d{{8}}-\d{{6}}\.json$")

            out_path = re.search(r"  输出       (\S+)", out).group(1)
            self.assertIn(f"  当前权重   {q_path}", lines)
            self.assertTrue(any(l.startswith("  最优权重   " + out_path + "（val ") for l in lines), out)
            self.assertIn(f"  下一步：  quorridge chat --model {q_path}", lines)
            for p in (s_path, q_path, out_path):
                self.assertTrue(os.path.isfile(os.path.join(w.path, p)), p)
            _, best = params(os.path.join(w.path, out_path))
            _, q_val = params(os.path.join(w.path, q_path))
            self.assertEqual(best, q_val, "manual files record the run's best validation loss")

    def test_q_before_the_first_validation_saves_the_current_weights_twice(self):
        with harness.Workdir() as w:
            out, lines = self.drive(w, ["--data", "toy", "--steps", "1000000", "--eval-every", "1000000"],
                                    ["热键", r"\d+/1000000  loss", "q", "训练中断"])
            self.assertIn("  最优 val   无 —— 中断发生在第一次验证之前", lines)
            q_path = re.search(r"已停止并保存当前权重 (\S+)", out).group(1)
            out_path = re.search(r"  输出       (\S+)", out).group(1)
            manual, manual_val = params(os.path.join(w.path, q_path))
            final, final_val = params(os.path.join(w.path, out_path))
            self.assertEqual(manual, final)
            self.assertIsNone(manual_val)
            self.assertIsNone(final_val)


if __name__ == "__main__":
    unittest.main()
