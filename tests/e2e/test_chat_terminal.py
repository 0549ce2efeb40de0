#!/usr/bin/python3
# The terminal as people use it: chat line editing and history, Ctrl-C during
# a reply, reproducible sampling with --seed, vocabulary notes, and screens
# (models, help) that stay within 60, 80 and 120 columns.
import os
import re
import signal
import subprocess
import threading
import unicodedata
import unittest

import pexpect

import model_fixtures as mf
from harness import BIN, Workdir, make_env, pty_output

NAME = "models/quorridge-trained-toy-d16-l2-h2-20250101-000000.json"
ROOT = mf.decoder_stack(2, 2, 48)
STATS = re.compile(r"\r\n  (\d+) tok · (\d+\.\d) tok/s · 上下文 (\d+) 位置\r\n")
LEFT, UP, CTRL_A = "\x1b[D", "\x1b[A", "\x01"


def columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def model_dir(w):
    mf.write_json(os.path.join(w.path, NAME), mf.checkpoint(ROOT, 16, mf.ALPHABET, no_reserved=True, max_seq=256))


def terminal_env():
    # libedit needs to know the terminal to read its cursor keys.
    return make_env(TERM="xterm")


class ChatTerminal(unittest.TestCase):
    def spawn(self, w, *args):
        child = w.spawn_pty(["chat", *args], env=terminal_env(), cols=100)
        child.expect_exact("你 › ")
        return child

    def turn(self, child, keys):
        child.send(keys + "\r")
        child.expect_exact("模型 › ")
        child.expect(STATS)
        child.expect_exact("你 › ")

    def test_sampling_commands(self):
        with Workdir() as w:
            model_dir(w)
            child = self.spawn(w)
            cases = [
                ("/topp 0.9", "  top-p = 0.9\n"),
                ("/topp 0", "  用法: /topp 0.9（0 到 1 之间）\n"),
                ("/topp 2", "  用法: /topp 0.9（0 到 1 之间）\n"),
                ("/penalty 1.2", "  repeat-penalty = 1.2\n"),
                ("/penalty -1", "  用法: /penalty 1.1（大于 0；1=不惩罚）\n"),
                ("/temp nan", "  用法: /temp 0.8\n"),
                ("/temp -1", "  用法: /temp 0.8\n"),
                ("/temp inf", "  用法: /temp 0.8\n"),
                ("/seed +7", "  seed = 7\n"),
                ("/seed x", "  用法: /seed 7\n"),
                ("/save", "  用法: /save chat.txt\n"),
                ("/info", "  temp=0.8 top-k=20 tokens=60 ctx=256 top-p=0.9 repeat-penalty=1.2 seed=7 当前上下文=0 位置"
                          "\u3000生成设备=CPU\n"),
            ]
            for line, want in cases:
                with self.subTest(line=line):
                    child.send(line + "\r")
                    child.expect_exact("\r\n你 › ")
                    self.assertEqual(child.before.replace("\r\n", "\n").split("\n", 1)[1], want)
            child.send("/quit\r")
            pty_output(child)

    def test_editing_and_history_send_the_edited_text(self):
        for cols in (60, 80, 120):
            with self.subTest(cols=cols):
                self.edit_on(cols)

    def edit_on(self, cols):
        with Workdir() as w:
            model_dir(w)
            child = w.spawn_pty(["chat", "--tokens", "3"], env=terminal_env(), cols=cols)
            child.expect_exact("你 › ")
            # Cursor keys move over wide characters as one; the insertion lands there.
            self.turn(child, "春风" + LEFT + "花")
            # Up recalls the last line; Ctrl-A goes to its start.
            self.turn(child, UP + CTRL_A + "月")
            # Deletion, then a plain line.
            self.turn(child, "xyzq\x7f")
            child.send("/save t.txt\r")
            child.expect_exact("已保存 3 轮对话到 t.txt")
            child.expect_exact("你 › ")
            child.send("/quit\r")
            pty_output(child)
            with open(os.path.join(w.path, "t.txt"), encoding="utf-8") as f:
                lines = [l for l in f.read().split("\n") if l.startswith("你 › ")]
        self.assertEqual(lines, ["你 › 春花风", "你 › 月春花风", "你 › xyz"])

    def test_ctrl_c_stops_only_the_reply(self):
        with Workdir() as w:
            model_dir(w)
            # The terminal drops output it has queued when Ctrl-C arrives, which
            # may cut a character in two: read the screen leniently.
            child = pexpect.spawn(BIN, ["chat", "--tokens", "1000000", "--ctx", "1000000"], cwd=w.path,
                                  env=terminal_env(), dimensions=(24, 100), encoding="utf-8",
                                  codec_errors="replace", timeout=60)
            child.expect_exact("你 › ")
            child.send("ab\r")
            child.expect_exact("模型 › ")
            # Interrupted once the reply has begun: at least one character is out.
            child.expect(r"[\s\S]")
            child.sendintr()
            child.expect_exact("(已中断)")
            child.expect(STATS)
            self.assertGreater(int(child.match.group(1)), 0)
            child.expect_exact("你 › ")
            # The chat goes on: the next turn runs in full.
            child.send("/tokens 4\r")
            child.expect_exact("你 › ")
            child.send("cd\r")
            child.expect(STATS)
            self.assertEqual(int(child.match.group(1)), 4)
            child.expect_exact("你 › ")
            child.send("/quit\r")
            out, status = pty_output(child)
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("再见（本次 2 轮）\n"), out[-200:])

    def test_regen_and_save_refuses_an_existing_file(self):
        with Workdir() as w:
            model_dir(w)
            child = self.spawn(w, "--tokens", "5", "--seed", "3")
            child.send("/regen\r")
            child.expect_exact("(还没有可以重新生成的回复)")
            child.expect_exact("你 › ")
            child.send("ab\r")
            child.expect(STATS)
            ctx = int(child.match.group(3))
            child.expect_exact("你 › ")
            # The last reply again, from the same context: the context does not grow.
            child.send("/regen\r")
            child.expect_exact("模型 › ")
            child.expect(STATS)
            self.assertEqual(int(child.match.group(3)), ctx)
            child.expect_exact("你 › ")
            with open(os.path.join(w.path, "keep.txt"), "w") as f:
                f.write("mine")
            child.send("/save keep.txt\r")
            child.expect_exact("keep.txt 已存在，未覆盖")
            child.expect_exact("你 › ")
            child.send("/quit\r")
            pty_output(child)
            with open(os.path.join(w.path, "keep.txt")) as f:
                self.assertEqual(f.read(), "mine")


    def test_piped_input_is_read_as_plain_lines(self):
        with Workdir() as w:
            model_dir(w)
            r = w.run(["chat", "--tokens", "2"], stdin="春风\n\n/info\nab".encode())
        self.assertEqual(r.status, 0, r)
        # Nothing is echoed or redrawn: each prompt once, then the goodbye at end of input.
        self.assertEqual(r.stdout.count("你 › "), 5)
        self.assertEqual(r.stdout.count("模型 › "), 2)
        self.assertIn("\n\n你 › 模型 › ", r.stdout)
        self.assertTrue(r.stdout.endswith("\n你 › \n再见（本次 2 轮）\n"), r.stdout[-80:])


class LongLines(unittest.TestCase):
    def test_a_long_line_is_fed_within_the_context_limit(self):
        with Workdir() as w:
            model_dir(w)
            r = w.run(["chat", "--ctx", "64", "--tokens", "5"], stdin=("abcdefg" * 500 + "\n").encode())
        self.assertEqual(r.status, 0, r)
        # The line is fed keeping at most the limit, as sample keeps it; the
        # reply's 5 characters follow.
        self.assertIn(" · 上下文 69 位置\n", r.stdout)

    def test_ctrl_c_while_a_line_is_fed_ends_only_that_turn(self):
        with Workdir() as w:
            model_dir(w)
            p = subprocess.Popen([BIN, "chat", "--ctx", "64", "--tokens", "5"], cwd=w.path, env=make_env(),
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            writer = threading.Thread(target=lambda: (p.stdin.write(("abcdefg" * 60000 + "\n").encode()),
                                                      p.stdin.flush()))
            writer.start()
            seen = b""
            while "模型 › ".encode() not in seen:
                chunk = os.read(p.stdout.fileno(), 4096)
                self.assertTrue(chunk, seen)
                seen += chunk
            p.send_signal(signal.SIGINT)
            writer.join()
            out, err = p.communicate(("/info\n").encode(), timeout=300)
            out = (seen + out).decode()
        self.assertEqual(p.returncode, 0, (out[-300:], err))
        self.assertIn("(已中断)", out)
        self.assertIn("当前上下文=", out)
        self.assertTrue(out.endswith("再见（本次 1 轮）\n"), out[-200:])


class Sampling(unittest.TestCase):
    def test_seed_repeats_the_text_and_options_are_checked(self):
        with Workdir() as w:
            model_dir(w)
            args = ["sample", "--prompt", "春风", "--tokens", "30", "--seed", "7"]
            # The same text on every run, whatever the number of workers.
            runs = [w.run(args, env=make_env(QUORRIDGE_THREADS=t)) for t in ("1", "2")]
            self.assertEqual(runs[0].status, 0, runs[0])
            self.assertEqual(runs[0].stdout, runs[1].stdout)
            tuned = w.run(args + ["--top-p", "0.9", "--repeat-penalty", "1.3"])
            self.assertEqual(tuned.status, 0, tuned)
            cases = [
                (["--top-p", "0"], "sample: --top-p 需要 0 到 1 之间（不含 0）的小数，收到 '0'\n"),
                (["--top-p", "1.5"], "sample: --top-p 需要 0 到 1 之间（不含 0）的小数，收到 '1.5'\n"),
                (["--repeat-penalty", "-1"], "sample: --repeat-penalty 需要一个大于 0 的小数，收到 '-1'\n"),
                (["--seed", "x"], "sample: --seed 需要一个非负整数，收到 'x'\n"),
                (["--temp", "nan"], "sample: --temp 需要一个不小于 0 的有限小数，收到 'NaN'\n"),
                (["--temp", "-1"], "sample: --temp 需要一个不小于 0 的有限小数，收到 '-1'\n"),
                (["--temp", "1e39"], "sample: --temp 需要一个不小于 0 的有限小数，收到 'inf'\n"),
            ]
            for extra, stderr in cases:
                with self.subTest(extra=extra):
                    r = w.run(["sample", *extra])
                    self.assertEqual((r.status, r.stderr), (1, stderr))

    def test_long_generation_is_trimmed_and_unknown_characters_named(self):
        with Workdir() as w:
            model_dir(w)
            # Far past the context limit: the run stays linear in the tokens.
            r = w.run(["sample", "--prompt", "春眠不觉晓", "--tokens", "3000", "--ctx", "40", "--temp", "0"],
                      timeout=120)
        self.assertEqual(r.status, 0, r)
        out = [l for l in r.stdout.split("\n") if l.startswith("  输出 ")][0]
        # The unknown id's character (U+0001) is shown escaped.
        self.assertEqual(len(out) - len("  输出 春" + "\\x01" * 4), 3000)
        self.assertEqual(r.stderr, "注意 模型词表里没有这 4 个字符，按未知字符输入：眠 不 觉 晓\n")


class Widths(unittest.TestCase):
    def models_dir(self, w):
        d = os.path.join(w.path, "models")
        ck = mf.checkpoint(ROOT, 16, mf.ALPHABET)
        names = ["quorridge-trained-tang-poems-d16-l2-h2-20250101-093000.json",
                 "quorridge-trained-tang-poems-d16-l2-h2-20250102-093000.json",
                 "quorridge-finetuned-brown-en-d16-l2-h2-20250103-101500.json",
                 "quorridge-snapshot-tang-poems-d16-l2-h2-step500-20250104-000000.json"]
        for n in names:
            mf.write_json(os.path.join(d, n), ck)
        mf.write_json(os.path.join(d, "quorridge-genome-toy-rec-tied-x3-20250105-000000.json"),
                      mf.genome(ROOT, 16, 10))
        return names

    def test_models_fits_and_tells_names_apart(self):
        for cols in (60, 80, 120):
            with self.subTest(cols=cols):
                with Workdir() as w:
                    self.models_dir(w)
                    out, status = pty_output(w.spawn_pty(["models"], env=make_env(), cols=cols))
                self.assertEqual(status, 0)
                lines = out.split("\n")
                for line in lines:
                    self.assertLessEqual(columns(line), cols, line)
                rows = [l for l in lines if re.match(r"^  [› ]  (trained|finetuned|snapshot|genome) ", l)]
                self.assertEqual(len(rows), 5, out)
                names = [re.split(r"\s{2,}", l.strip(" ›"))[1] for l in rows]
                self.assertEqual(len(set(names)), 5, names)
                self.assertTrue(any("20250102-093000" in n for n in names), names)

    def test_help_wraps_on_a_narrow_terminal(self):
        for cols in (60, 80, 120):
            with self.subTest(cols=cols):
                with Workdir() as w:
                    out, status = pty_output(w.spawn_pty(["help"], env=make_env(), cols=cols))
                self.assertEqual(status, 0)
                lines = out.split("\n")
                if cols < 120:
                    for line in lines:
                        self.assertLessEqual(columns(line), cols, line)
                    # A wrapped option row continues under its description.
                    i = next(i for i, l in enumerate(lines) if l.startswith("  --samples N"))
                    self.assertTrue(lines[i + 1].startswith(" " * 22) and lines[i + 1].strip(), lines[i:i + 2])
                else:
                    self.assertIn("  --samples N         训练样本数上限；0（默认）= 用整个语料，超出内存预算时整文件均匀抽样", lines)


if __name__ == "__main__":
    unittest.main()
