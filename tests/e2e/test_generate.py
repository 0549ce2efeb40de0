#!/usr/bin/python3
# sample and chat on checkpoints made by the fixtures: the printed blocks, the
# newest-model fallback, greedy determinism, streaming turns with their
# statistics line, context trimming, and every slash command.
import os
import re
import unittest

import model_fixtures as mf
from harness import Workdir, make_env, pty_output, system_paths

NAME = "models/quorridge-trained-toy-d16-l2-h2-20250101-000000.json"
ROOT = mf.decoder_stack(2, 2, 48)
# 6 reserved ids + the alphabet's 37 characters.
VOCAB = 6 + len(mf.ALPHABET)


def model_dir(w, no_reserved=False, val_loss=1.5, max_seq=256):
    mf.write_json(os.path.join(w.path, NAME),
                  mf.checkpoint(ROOT, 16, mf.ALPHABET, val_loss=val_loss, no_reserved=no_reserved, max_seq=max_seq))


class Sample(unittest.TestCase):
    def test_header_and_result_blocks(self):
        with Workdir() as w:
            model_dir(w)
            r = w.run(["sample", "--tokens", "0"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.split("\n")
        self.assertEqual(lines[:4], [
            f"loaded {NAME}",
            "  genome: Rec[untied×2](Block(h=2,ff=48))",
            # Per group 4d² + 3df + 2f + 7d = 3536, twice, plus 2Vd + V + d.
            f"  d_model=16 vocab={VOCAB} params≈{2 * 3536 + 2 * VOCAB * 16 + VOCAB + 16} dataset=toy "
            "trained_val_loss=Some(1.5)",
            "  生成设备: CPU（生成在主机上：这个规模的模型，一次 GPU 内核启动比一次乘加还贵）",
        ])
        # The file was chosen, not named: which one and why follows the header.
        self.assertEqual(lines[4], "  自动选择   models/ 中最新的可载入文件（未给 --model）· trained · val 1.5000")
        # No prompt starts from id 6, the first corpus character; --tokens 0 adds nothing.
        self.assertEqual(lines[6:], [
            "── 生成结果 " + "─" * 66,
            "  输入 a",
            "  输出 a",
            "",
            f"  提示：quorridge chat --model {NAME} 可继续交互生成（多轮记忆）",
            "",
        ])

    def test_greedy_is_deterministic_and_continues_the_prompt(self):
        with Workdir() as w:
            model_dir(w, no_reserved=True)
            runs = [w.run(["sample", "--model", NAME, "--prompt", "春风", "--temp", "0", "--tokens", "25"])
                    for _ in range(2)]
        self.assertEqual(runs[0].stdout, runs[1].stdout)
        out = [l for l in runs[0].stdout.split("\n") if l.startswith("  输出 ")][0]
        self.assertTrue(out.startswith("  输出 春风"))
        self.assertEqual(len(out) - len("  输出 春风"), 25)
        self.assertIn("  输入 春风\n", runs[0].stdout)

    def test_val_loss_none_and_unknown_prompt_characters(self):
        with Workdir() as w:
            model_dir(w, val_loss=None)
            # Characters outside the vocabulary become the unknown id, which is
            # kept; its character (U+0001) is shown escaped.
            r = w.run(["sample", "--prompt", "ZZ", "--tokens", "1"])
        self.assertEqual(r.status, 0, r)
        self.assertIn("trained_val_loss=None\n", r.stdout)
        # (The Windows harness shows every backslash of the output as a slash.)
        self.assertIn(system_paths("  输入 \\x01\\x01\n"), r.stdout)

    def test_load_and_option_errors(self):
        with Workdir() as w:
            r = w.run(["sample"])
            self.assertEqual(r.status, 1)
            self.assertEqual(r.stdout, "")
            self.assertEqual(r.stderr, "models/ 中还没有模型，先训练一个：quorridge train --data <数据集> --steps 300"
                                       "（或用 --model 指定检查点）\n")
            r = w.run(["sample", "--temp", "x"])
            self.assertEqual((r.status, r.stderr), (1, "sample: --temp 需要一个小数，收到 'x'\n"))
            r = w.run(["chat", "--ctx=-1"])
            self.assertEqual((r.status, r.stderr), (1, "chat: --ctx 需要一个非负整数，收到 '-1'\n"))
            with open(os.path.join(w.path, "broken.json"), "w") as f:
                f.write('{"format":"quorridge-checkpoint-v2"}')
            r = w.run(["chat", "--model", "broken.json"])
            self.assertEqual(r.status, 1)
            self.assertTrue(r.stderr.startswith("load checkpoint: "), r)


STATS = re.compile(r"\r\n  (\d+) tok · (\d+\.\d) tok/s · 上下文 (\d+) 位置\r\n")


class Chat(unittest.TestCase):
    def spawn(self, w, *args):
        child = w.spawn_pty(["chat", *args], env=make_env(), cols=120)
        child.expect_exact("你 › ")
        return child

    def say(self, child, text):
        """Sends a line and returns (generated text, tok count, context length)."""
        child.sendline(text)
        child.expect_exact("模型 › ")
        child.expect(STATS)
        generated = child.before
        count, ctx = int(child.match.group(1)), int(child.match.group(3))
        child.expect_exact("你 › ")
        return generated, count, ctx

    def command(self, child, text):
        """Sends a command line and returns what it printed before the next prompt."""
        child.sendline(text)
        child.expect_exact("\r\n你 › ")
        # Drop the echoed input line.
        return child.before.replace("\r\n", "\n").split("\n", 1)[1]

    def test_header_turns_and_goodbye(self):
        with Workdir() as w:
            model_dir(w, no_reserved=True)
            child = w.spawn_pty(["chat", "--tokens", "12", "--ctx", "10", "--temp", "1.5", "--top-k", "7"],
                                env=make_env(), cols=120)
            child.expect_exact("你 › ")
            header = child.before.replace("\r\n", "\n")
            self.assertIn("║   Quorridge v1.0.0 · 交互生成", header)
            self.assertIn("║   多轮上下文 · 增量解码 · 逐字流式输出", header)
            self.assertIn(f"  检查点     {NAME}\n", header)
            self.assertIn("  架构       Rec[untied×2](Block(h=2,ff=48))\n", header)
            self.assertIn(f"  模型       params≈{2 * 3536 + 2 * VOCAB * 16 + VOCAB + 16}  |  词表 {VOCAB}  |  "
                          "数据集 toy  |  val_loss 1.5000\n", header)
            # --ctx below 32 is raised to 32.
            self.assertIn("  采样       temp 1.5  |  top-k 7  |  最多 12 token  |  上下文上限 32\n", header)
            self.assertIn("  生成设备   CPU（生成在主机上", header)
            self.assertIn("\n\n  用法： 输入文本回车续写\u3000/help 查看命令\u3000/quit 退出\n"
                          "  注意：这是字符级续写模型，它接着你的文字往下写，不是指令问答\n\n", header)
            text, count, ctx = self.say(child, "春风花")
            self.assertEqual(count, 12)
            self.assertEqual(len(text), 12)
            self.assertEqual(ctx, 3 + 12)
            # Each turn continues the previous context.
            _, count, ctx = self.say(child, "  ab  ")
            self.assertEqual(ctx, 15 + 2 + 12)
            child.sendline("/quit")
            out, status = pty_output(child)
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("\n\n再见（本次 2 轮）\n"), out)

    def test_trimming_keeps_the_newest_positions(self):
        with Workdir() as w:
            model_dir(w, no_reserved=True)
            child = self.spawn(w, "--ctx", "64", "--tokens", "10")
            sizes = [self.say(child, "abcdefghij")[2] for _ in range(3)]
            self.assertEqual(sizes, [20, 40, 60])
            child.sendline("abcdefghij")
            child.expect_exact("(上下文 60 → 44 位置，超出上限 64 已裁剪最旧部分)\r\n模型 › ")
            child.expect(STATS)
            self.assertEqual(int(child.match.group(3)), 64)
            # A budget larger than the limit drops the whole previous context.
            child.expect_exact("你 › ")
            self.assertEqual(self.command(child, "/tokens 60"), "  tokens = 60\n")
            child.sendline("abcdefghij")
            child.expect_exact("(上下文 64 → 0 位置，超出上限 64 已裁剪最旧部分)\r\n模型 › ")
            child.expect(STATS)
            self.assertEqual((int(child.match.group(1)), int(child.match.group(3))), (60, 70))
            child.expect_exact("你 › ")
            child.sendeof()
            out, status = pty_output(child)
        self.assertEqual(status, 0)
        # End of input ends the chat like /quit.
        self.assertTrue(out.endswith("\n再见（本次 5 轮）\n"), out)

    def test_slash_commands(self):
        with Workdir() as w:
            model_dir(w, no_reserved=True)
            child = self.spawn(w)
            cases = [
                ("/help", "  /clear          清空对话上下文（重新开始）\n"
                          "  /info           显示模型与参数\n"
                          "  /temp <f>       采样温度（0=贪心，越大越随机）\n"
                          "  /topk <n>       top-k 截断\n"
                          "  /tokens <n>     每次最多生成多少 token\n"
                          "  /ctx <n>        上下文位置上限（超出自动裁剪）\n"
                          "  /quit           退出\n"
                          "  /topp /seed /penalty /regen /save  核采样、种子、重复惩罚、重新生成、存对话\n"),
                ("/info", "  temp=0.8 top-k=20 tokens=60 ctx=256 当前上下文=0 位置\u3000生成设备=CPU\n"),
                ("/temp", "  用法: /temp 0.8\n"),
                ("/temp abc", "  用法: /temp 0.8\n"),
                ("/temp 0.25 extra words", "  temp = 0.25\n"),
                ("/topk", "  用法: /topk 20\n"),
                ("/topk -1", "  用法: /topk 20\n"),
                ("/topk +5", "  top-k = 5\n"),
                ("/tokens", "  用法: /tokens 60\n"),
                ("/tokens 3", "  tokens = 3\n"),
                ("/ctx", "  用法: /ctx 256\n"),
                ("/ctx 5", "  ctx = 32\n"),
                ("/ctx 100", "  ctx = 100\n"),
                ("/TEMP 1", "  未知命令 /TEMP（/help 查看可用命令）\n"),
                ("/nope", "  未知命令 /nope（/help 查看可用命令）\n"),
                ("/h", None),
            ]
            for line, want in cases:
                with self.subTest(line=line):
                    got = self.command(child, line)
                    if want is not None:
                        self.assertEqual(got, want)
            self.assertEqual(self.say(child, "春")[1:], (3, 4))
            self.assertEqual(self.command(child, "/info"),
                             "  temp=0.25 top-k=5 tokens=3 ctx=100 当前上下文=4 位置\u3000生成设备=CPU\n")
            # A blank line only prompts again.
            self.assertEqual(self.command(child, "   "), "")
            self.assertEqual(self.command(child, "/clear"), "(上下文已清空)\n")
            self.assertIn("当前上下文=0 位置", self.command(child, "/info"))
            child.sendline("/exit")
            out, status = pty_output(child)
        self.assertEqual(status, 0)
        # /clear also resets the turn count.
        self.assertTrue(out.endswith("\n再见（本次 0 轮）\n"), out)

    def test_stop_id_ends_a_turn_and_is_counted(self):
        with Workdir() as w:
            ck = mf.checkpoint(ROOT, 16, mf.ALPHABET)
            # Only the stop id can win.
            ck["out_b"]["data"] = [-1e4] * VOCAB
            ck["out_b"]["data"][3] = 1e4
            mf.write_json(os.path.join(w.path, NAME), ck)
            child = self.spawn(w)
            text, count, ctx = self.say(child, "ab")
            child.sendline("/q")
            pty_output(child)
        self.assertEqual(count, 1)
        # The stop id is not kept in the context.
        self.assertEqual(ctx, 2)


def columns(text):
    """Display columns of a line: East Asian wide characters count two."""
    wide = ((0x1100, 0x115F), (0x2E80, 0x303E), (0x3041, 0x33FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF),
            (0xA000, 0xA4CF), (0xAC00, 0xD7A3), (0xF900, 0xFAFF), (0xFE30, 0xFE6F), (0xFF00, 0xFF60),
            (0xFFE0, 0xFFE6), (0x20000, 0x3FFFD))
    return sum(2 if any(a <= ord(c) <= b for a, b in wide) else 1 for c in text)


class Fitting(unittest.TestCase):
    def test_chat_header_and_reply_fit_the_terminal(self):
        sampling = ("  采样       temp 0.8  |  top-k 20  |  最多 60 token  |  上下文上限 256（训练窗口）  |  "
                    "top-p 0.9  |  repeat-penalty 1.2  |  seed 7")
        for cols in (60, 80, 120):
            with self.subTest(cols=cols), Workdir() as w:
                model_dir(w, no_reserved=True)
                child = w.spawn_pty(["chat", "--top-p", "0.9", "--repeat-penalty", "1.2", "--seed", "7"],
                                    env=make_env(), cols=cols)
                child.expect_exact("你 › ")
                header = child.before.replace("\r\n", "\n")
                child.sendline("春风花月夜山水春风花月夜山水")
                child.expect(STATS)
                reply = child.before.replace("\r\n", "\n")
                child.sendline("/quit")
                pty_output(child)
                # Every line fits but the checkpoint's path, which is never cut.
                for line in (header + reply).split("\n"):
                    if not line.startswith("  检查点"):
                        self.assertLessEqual(columns(line), cols, line)
                # A wrapped row continues under its value: the row comes back
                # from its lines but for the spaces at the breaks.
                rows = header.split("\n")
                first = next(i for i, l in enumerate(rows) if l.startswith("  采样"))
                last = next(i for i, l in enumerate(rows) if l.startswith("  生成设备"))
                self.assertGreater(last - first, 1)
                for l in rows[first + 1:last]:
                    self.assertRegex(l, r"^ {13}\S")
                self.assertEqual("".join(rows[first:last]).replace(" ", ""), sampling.replace(" ", ""))


class TrainedWindow(unittest.TestCase):
    """Without --ctx, generation keeps to the window the checkpoint was trained on."""

    def test_sample_slides_within_the_trained_window(self):
        with Workdir() as w:
            model_dir(w, no_reserved=True, max_seq=40)

            def greedy(*ctx):
                r = w.run(["sample", "--model", NAME, "--prompt", "春风", "--temp", "0", "--tokens", "90", *ctx])
                self.assertEqual(r.status, 0, r)
                return [l for l in r.stdout.split("\n") if l.startswith("  输出 ")][0]

            default = greedy()
            self.assertEqual(default, greedy("--ctx", "40"))
            self.assertNotEqual(default, greedy("--ctx", "1000"))

    def test_chat_keeps_the_window_until_a_limit_is_set(self):
        with Workdir() as w:
            model_dir(w, no_reserved=True, max_seq=40)
            child = w.spawn_pty(["chat", "--tokens", "50"], env=make_env(), cols=120)
            child.expect_exact("你 › ")
            self.assertIn("  采样       temp 0.8  |  top-k 20  |  最多 50 token  |  上下文上限 40（训练窗口）\n",
                          child.before.replace("\r\n", "\n"))
            chat = Chat()
            # A turn longer than the window slides: no trimming notice, the
            # context never holds more than the window.
            self.assertEqual(chat.say(child, "abc")[1:], (50, 40))
            self.assertEqual(chat.say(child, "de")[1:], (50, 40))
            self.assertIn("ctx=40 当前上下文=40 位置", chat.command(child, "/info"))
            # A limit set by hand works as it always did: trimmed before the turn only.
            self.assertEqual(chat.command(child, "/ctx 64"), "  ctx = 64\n")
            child.sendline("abcdefghij")
            child.expect_exact("(上下文 40 → 4 位置，超出上限 64 已裁剪最旧部分)\r\n模型 › ")
            child.expect(STATS)
            self.assertEqual(int(child.match.group(3)), 4 + 10 + 50)
            child.sendline("/quit")
            pty_output(child)


if __name__ == "__main__":
    unittest.main()
