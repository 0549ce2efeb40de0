#!/usr/bin/python3
# The program on a pseudo-terminal: colour is on unless NO_COLOR or
# QUORRIDGE_PLAIN is present, and the width follows the window unless a width
# variable says otherwise.
import re
import unittest

from harness import Workdir, make_env, pty_output

ESC = "\x1b"


def heading_line(title, dashes, color):
    if color:
        return f"{ESC}[2m──{ESC}[0m {ESC}[1m{title}{ESC}[0m {ESC}[2m{'─' * dashes}{ESC}[0m"
    return f"── {title} {'─' * dashes}"


class TerminalOutput(unittest.TestCase):
    def help_on_pty(self, cols=80, **env):
        with Workdir() as w:
            out, status = pty_output(w.spawn_pty(["help"], env=make_env(color=True, **env), cols=cols))
        self.assertEqual(status, 0)
        return out

    def test_colour_on_a_terminal(self):
        out = self.help_on_pty()
        self.assertIn(heading_line("命令", 70, True), out.splitlines())
        self.assertIn(f"  {ESC}[36mquorridge train       {ESC}[0m  训练 / 继续训练 / 用进化架构训练", out.splitlines())
        self.assertIn(f"  {ESC}[33m--seq N           {ESC}[0m  {ESC}[2m序列长度（默认 32）{ESC}[0m", out.splitlines())
        self.assertIn(f"训练中： {ESC}[36mS{ESC}[0m 立即存档", out)
        # The banner box is never coloured.
        self.assertEqual(out.splitlines()[0], "╔" + "═" * 76 + "╗")

    def test_colour_off_by_environment(self):
        for env in ({"NO_COLOR": ""}, {"NO_COLOR": "1"}, {"QUORRIDGE_PLAIN": ""}):
            with self.subTest(env=env):
                out = self.help_on_pty(**env)
                self.assertNotIn(ESC, out)
                self.assertIn(heading_line("命令", 70, False), out.splitlines())

    def test_width_follows_the_window_unless_set(self):
        cases = [
            (50, {}, 40),                           # 50 - 2 = 48 columns, less the title's 8
            (30, {}, 36),                           # never narrower than 44 in all
            (160, {}, 70),                          # never wider than 78
            (50, {"QUORRIDGE_WIDTH": "100"}, 70),   # the variable wins over the window
            (50, {"COLUMNS": "60"}, 50),
            (50, {"QUORRIDGE_WIDTH": "x", "COLUMNS": "y"}, 40),  # unreadable values fall through
        ]
        for cols, env, dashes in cases:
            with self.subTest(cols=cols, env=env):
                out = self.help_on_pty(cols=cols, NO_COLOR="1", **env)
                self.assertIn(heading_line("命令", dashes, False), out.splitlines())

    def test_error_label_is_red(self):
        with Workdir() as w:
            out, status = pty_output(w.spawn_pty(["train", "--stpes"], env=make_env(color=True)))
        self.assertEqual(status, 1)
        self.assertEqual(out, f"{ESC}[31m错误{ESC}[0m 未知参数 --stpes（是不是 --steps？）；quorridge --help 可查看全部参数\n")

    def test_force_tty_colours_redirected_output(self):
        with Workdir() as w:
            r = w.run(["help"], env=make_env(color=True, QUORRIDGE_FORCE_TTY="1"))
            plain = w.run(["help"], env=make_env(color=True))
        self.assertEqual(r.status, 0)
        self.assertIn(heading_line("命令", 70, True), r.stdout.splitlines())
        self.assertNotIn(ESC, plain.stdout)
        # Apart from the sequences, the text is the same.
        self.assertEqual(re.sub(r"\x1b\[[0-9;]*m", "", r.stdout), plain.stdout)


if __name__ == "__main__":
    unittest.main()
