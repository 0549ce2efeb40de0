#!/usr/bin/python3
# The interactive menu driven as a person would, on a pseudo-terminal: the start
# block, redraws, invalid choices, the dataset picker, training and evolution
# with prompted settings, chat and sample from the menu, and the end of input.
import json
import os
import re
import unittest

import model_fixtures as mf
from harness import REPO_DATA, Workdir, make_env, pty_output

MAIN_PROMPT = "输入编号回车，或直接回车重绘 › "
GPU_PROMPT = "使用 GPU? [Y/n] > "
CHECKPOINT = "models/quorridge-trained-toy-d16-l2-h2-20250101-000000.json"

def env():
    # One worker: the machine is shared and the models are tiny.
    return make_env(QUORRIDGE_THREADS="1")


def head_lines(path, n):
    with open(path, encoding="utf-8") as f:
        return "".join(f.readline() for _ in range(n))


def english_text(lines):
    """Plain English text of our own: sentences of common words, one a line."""
    words = ("the quick brown fox jumps over a lazy dog while seven wise owls watch "
             "from old oak trees near the quiet river bank").split()
    out = []
    for i in range(lines):
        sentence = " ".join(words[(7 * i + 3 * k) % len(words)] for k in range(12))
        out.append(sentence.capitalize() + " .\n")
    return "".join(out)


def instruction_records(poems, n):
    """Instruction records (instruction, input, output) made from the first n
    Tang poems: continue the poem whose title is given."""
    out = []
    with open(poems, encoding="utf-8") as f:
        for _ in range(n):
            title, _, body = json.loads(f.readline())["text"].partition("：")
            out.append(json.dumps({"instruction": "续写这首诗", "input": title, "output": body},
                                  ensure_ascii=False) + "\n")
    return "".join(out)


def write_datasets(w):
    """Three small datasets: alpha (text), beta (JSON Lines with a validation
    file, Tang poems from tests/data) and gamma (instruction records)."""
    tang = os.path.join(REPO_DATA, "tang-poems")
    files = {
        "alpha/english.txt": english_text(60),
        "beta/train.jsonl": head_lines(os.path.join(tang, "train.jsonl"), 60),
        "beta/valid.jsonl": head_lines(os.path.join(tang, "valid.jsonl"), 10),
        "gamma/poems.jsonl": instruction_records(os.path.join(tang, "train.jsonl"), 40),
    }
    for name, text in files.items():
        path = os.path.join(w.path, "data", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def write_checkpoint(w):
    """A small checkpoint whose alphabet includes "-"."""
    mf.write_json(os.path.join(w.path, CHECKPOINT), mf.checkpoint(mf.decoder_stack(2, 2, 48), 16, mf.ALPHABET + "-"))


def text(s):
    return s.replace("\r\n", "\n")


class Session:
    """One menu process on a pseudo-terminal."""

    def __init__(self, w, args=(), timeout=60):
        self.child = w.spawn_pty(list(args), env=env(), cols=100, timeout=timeout)
        self.child.expect_exact(MAIN_PROMPT)
        self.start = text(self.child.before)

    def choose(self, answer):
        """Answers the main prompt; what the choice printed when nothing more is asked."""
        self.child.sendline(answer)
        self.child.expect_exact(MAIN_PROMPT)
        return text(self.child.before)

    def answer(self, pairs):
        """Answers prompts in order: each (prompt, reply) waits for the prompt, then replies.
        Returns everything printed from the first prompt on."""
        out = []
        for prompt, reply in pairs:
            self.child.expect_exact(prompt)
            out.append(text(self.child.before) + prompt)
            self.child.sendline(reply)
        return "".join(out)

    def until_menu(self):
        self.child.expect_exact(MAIN_PROMPT)
        return text(self.child.before)

    def quit(self, word="q"):
        self.child.sendline(word)
        return pty_output(self.child)


def stat(screen, label):
    m = re.search(label + r" +(\d+)", screen)
    return int(m.group(1)) if m else None


class MainLoop(unittest.TestCase):
    def test_start_redraw_invalid_choices_and_quit(self):
        with Workdir() as w:
            s = Session(w)
            start = s.start
            self.assertIn("║   Quorridge v1.0.0", start)
            self.assertIn("║   递归自我进化的 Transform 架构 · 训练 / 进化 / 对话", start)
            self.assertIn("  [gpu] No CUDA devices found\n", start)
            self.assertIn("  设备       CPU（无可用 CUDA 设备）\n", start)
            self.assertIn(f"  目录       {os.path.realpath(w.path)}\n", start)
            self.assertIn("── 主菜单 ", start)
            menu = start[start.index("── 主菜单"):].split("\n")[1:13]
            # Labels are padded to 22 columns (Chinese characters count two).
            self.assertEqual(menu, [f"   [{k}]  {label}{' ' * (22 - width)}  {word}" for k, label, width, word in (
                ("1", "架构进化", 8, "evolve"),
                ("2", "训练 / 微调", 11, "train"),
                ("3", "模型列表", 8, "models"),
                ("4", "浏览数据集", 10, "datasets"),
                ("5", "查看基因组 / 检查点", 19, "inspect"),
                ("6", "GPU 状态", 8, "gpu"),
                ("7", "快速演示", 8, "demo"),
                ("8", "单次采样", 8, "sample"),
                ("9", "交互对话 / 续写", 15, "chat"),
                ("t", "赞赏支持", 8, "thanks"),
                ("0", "退出", 4, "quit"),
            )] + [""])
            self.assertTrue(start.endswith("\n\n  "), repr(start[-20:]))

            # Enter redraws the heading and the entries only.
            redraw = s.choose("")
            self.assertNotIn("╔", redraw)
            self.assertNotIn("设备", redraw)
            self.assertIn("── 主菜单 ", redraw)
            self.assertIn("   [0]  退出", redraw)

            # Choices are case-sensitive, and command words are shown only for orientation.
            for wrong in ("Q", "T", "EXIT", "train", "10"):
                out = s.choose(wrong)
                self.assertIn("\n! 无效选项\n\n", out, wrong)
                self.assertIn("── 主菜单 ", out)
            out, status = s.quit("  exit ")
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("\nbye\n"), out)

    def test_menu_and_ui_words_and_closed_input(self):
        with Workdir() as w:
            for args in ([], ["menu"], ["ui"]):
                r = w.run(args, env=env())
                self.assertEqual(r.status, 0, r)
                self.assertIn("── 主菜单 ", r.stdout)
                self.assertTrue(r.stdout.endswith("› （输入结束，退出）\n"), r)
                self.assertEqual(r.stdout.count("╔"), 1)
            # q and thanks are accepted; the thanks screen comes back to the menu.
            r = w.run([], env=env(), stdin="thanks\n\nq\n".encode())
            self.assertEqual(r.status, 0, r)
            self.assertIn("── 赞赏支持 ", r.stdout)
            self.assertEqual(r.stdout.count("── 主菜单 "), 3)
            self.assertTrue(r.stdout.endswith("› bye\n"), r)

    def test_commands_without_arguments(self):
        with Workdir() as w:
            write_datasets(w)
            s = Session(w)
            out = s.choose("4")
            self.assertIn("── 数据集目录 data/ ", out)
            self.assertRegex(out, r"\n  \[0\] alpha {27} 纯文本 · \d+ KB\n")
            self.assertIn("  [1] beta ", out)
            self.assertIn("  [2] gamma ", out)
            # models with an empty models folder, inspect without a model: their
            # own messages, and the menu goes on.
            s.choose("3")
            s.choose("5")
            out = s.choose("6")
            self.assertIn("── CUDA 设备 ", out)
            # The device was probed once, at the start.
            self.assertNotIn("[gpu]", out)
            out, status = s.quit()
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("bye\n"), out)


class Training(unittest.TestCase):
    def test_answers_picker_missing_path_and_errors(self):
        with Workdir() as w:
            write_datasets(w)
            write_checkpoint(w)
            s = Session(w, timeout=120)
            s.child.sendline("2")
            out = s.answer([
                ("默认 0 = alpha] > ", "+1"),
                ("  [models/model_trained.json] > ", "nowhere.json"),
                ("  [models/genome_best.json] > ", ""),
                ("[300] > ", "4"),
                ("[0] > ", ""),
                ("序列长度 [32] > ", "16"),
                ("层数（新建架构时生效）[2] > ", "1"),
                ("头数（新建架构时生效）[4] > ", "2"),
                ("批大小 [16] > ", "2"),
                ("每多少步评估一次 [10] > ", "0"),
                ("早停耐心（0=关闭）[0] > ", ""),
                (GPU_PROMPT, "No"),
            ])
            self.assertIn("── 可用数据集 ", out)
            self.assertRegex(out, r"\n  \[0\] alpha {27} 纯文本 · \d+ KB\n  \[1\] beta ")
            self.assertIn("\n  (找不到 nowhere.json，按未指定处理)\n用 genome JSON 的架构？输入路径（回车=新建种子架构）\n", out)
            run = s.until_menu()
            self.assertIn("  数据集     beta\n", run)
            self.assertIn("  计划       4 步  |  批大小 2  |", run)
            self.assertIn("每 1 步验证", run)
            self.assertRegex(run, r"序列 +16")
            self.assertIn("── 训练完成 ", run)
            trained = sorted(os.listdir(os.path.join(w.path, "models")))
            self.assertTrue(any(n.startswith("quorridge-trained-beta-") for n in trained), trained)

            # A number out of range is a name; the run's error is printed with
            # the train prefix and the menu goes on.
            s.child.sendline("2")
            s.answer([("] > ", "3"), ("[models/model_trained.json] > ", ""), ("[models/genome_best.json] > ", "")]
                     + [(" > ", "")] * 8 + [(GPU_PROMPT, "n")])
            out = s.until_menu()
            self.assertIn("train: 找不到数据集 '3'（data/ 下）\n", out)

            # A resume path that exists skips the genome question.
            s.child.sendline("2")
            out = s.answer([("] > ", "alpha"), ("[models/model_trained.json] > ", CHECKPOINT),
                            ("训练步数（--epochs 为 0 时生效）[300] > ", "1")] + [(" > ", "")] * 7 + [(GPU_PROMPT, "0")])
            self.assertNotIn("genome", out)
            out = s.until_menu()
            self.assertIn("║   从检查点继续训练", out)
            self.assertIn(f"  继续自     {CHECKPOINT}\n", out)
            self.assertIn("  计划       1 步  |  批大小 16  |", out)
            out, status = s.quit()
        self.assertEqual(status, 0)

    def test_plain_enter_takes_the_defaults_on_the_toy_corpus(self):
        with Workdir() as w:
            s = Session(w, timeout=120)
            s.child.sendline("2")
            out = s.answer([
                ("输入 data/ 下的目录名 > ", "toy"),
                ("[models/model_trained.json] > ", ""),
                ("[models/genome_best.json] > ", ""),
                # The default 300 steps would be slow on a shared machine.
                ("训练步数（--epochs 为 0 时生效）[300] > ", "3"),
            ] + [(" > ", "")] * 7 + [(GPU_PROMPT, "")])
            self.assertIn("  data/ 下还没有语料——放进 data/<名字>/ 即可被自动发现。\n输入 data/ 下的目录名 > ", out)
            run = s.until_menu()
            self.assertIn("  计划       3 步  |  批大小 16  |", run)
            self.assertIn("每 10 步验证", run)
            self.assertRegex(run, r"序列 +32")
            self.assertIn("── 训练完成 ", run)
            # A time for the steps takes the fast recipe, and the questions
            # after it offer the recipe's values.
            s.child.sendline("2")
            s.answer([
                ("输入 data/ 下的目录名 > ", "toy"),
                ("[models/model_trained.json] > ", ""),
                ("[models/genome_best.json] > ", ""),
                ("训练步数（--epochs 为 0 时生效）[300] > ", "2s"),
                ("[0] > ", ""),
                ("序列长度 [32] > ", ""),
                ("层数（新建架构时生效）[2] > ", ""),
                ("头数（新建架构时生效）[4] > ", ""),
                ("批大小 [16] > ", ""),
            ] + [(" > ", "")] * 2 + [(GPU_PROMPT, "n")])
            run = s.until_menu()
            self.assertIn("  优化器     AdamW", run)
            self.assertIn("  时间预算   2.0s  |  实测每步 ", run)
            self.assertRegex(run, r"  计划 +\d+ 步  \|  批大小 16  \|  学习率 0.003 → ")
            self.assertIn("── 训练完成 ", run)
            # No dataset at all: the action ends with the notice.
            s.child.sendline("1")
            s.answer([("输入 data/ 下的目录名 > ", "")])
            out = s.until_menu()
            self.assertIn("! 没有数据集可用，先往 data/ 里放语料\n", out)
            _, status = s.quit("quit")
        self.assertEqual(status, 0)


class Evolution(unittest.TestCase):
    def test_elite_follows_the_population(self):
        with Workdir() as w:
            s = Session(w, timeout=120)
            for pop, elite in ((1, 0), (2, 1), (10, 3)):
                s.child.sendline("1")
                s.answer([
                    ("输入 data/ 下的目录名 > ", "toy"),
                    ("种群大小 [10] > ", str(pop)),
                    ("进化代数 [6] > ", "1"),
                    ("每个体训练步数 [25] > ", "1"),
                    ("d_model [32] > ", "16"),
                    ("序列长度 [32] > ", "8"),
                    (GPU_PROMPT, "nope"),
                ])
                run = s.until_menu()
                self.assertIn("── 主菜单 ", run)
                screen = run[:run.index("── 历代最优")]
                self.assertEqual(stat(screen, "种群"), pop, screen)
                self.assertEqual(stat(screen, "精英"), elite, screen)
                self.assertEqual(stat(screen, "代数"), 1, screen)
                self.assertEqual(stat(screen, "宽度"), 16, screen)
                # "nope" asks for the GPU; there is none, so the run says so.
                self.assertIn("没有可用的 CUDA 设备，本次在 CPU 上进化", screen)
            _, status = s.quit()
        self.assertEqual(status, 0)

    def test_end_of_input_inside_the_questions(self):
        # Input ends after the width: the sequence length and the GPU question
        # take their defaults, the run still happens, then the menu ends.
        with Workdir() as w:
            r = w.run([], env=env(), stdin="1\ntoy\n1\n1\n1\n16\n".encode(), timeout=120)
        self.assertEqual(r.status, 0, r)
        self.assertIn("序列长度 [32] > 使用 GPU? [Y/n] > ", r.stdout)
        screen = r.stdout[r.stdout.index("· 架构进化"):]
        self.assertEqual((stat(screen, "种群"), stat(screen, "精英"), stat(screen, "宽度"), stat(screen, "序列")),
                         (1, 0, 16, 32), screen)
        self.assertIn("没有可用的 CUDA 设备，本次在 CPU 上进化", screen)
        self.assertIn("── 历代最优", screen)
        self.assertTrue(r.stdout.endswith("› （输入结束，退出）\n"), r.stdout[-200:])


class Generation(unittest.TestCase):
    def test_chat_from_the_menu_and_back(self):
        with Workdir() as w:
            write_checkpoint(w)
            s = Session(w)
            s.child.sendline("9")
            asked = s.answer([(f"  [{CHECKPOINT}] > ", "")])
            self.assertTrue(asked.endswith(f"\n交互对话使用的检查点\n  [{CHECKPOINT}] > "), asked)
            s.child.expect_exact("你 › ")
            self.assertIn(f"  检查点     {CHECKPOINT}\n", text(s.child.before))
            s.child.sendline("春风")
            s.child.expect(r"tok/s")
            s.child.expect_exact("你 › ")
            s.child.sendline("/quit")
            out = s.until_menu()
            self.assertIn("再见（本次 1 轮）\n", out)
            # A path that does not exist falls back to the newest model.
            s.child.sendline("9")
            s.answer([("] > ", "missing.json")])
            s.child.expect_exact("你 › ")
            before = text(s.child.before)
            self.assertIn("  (找不到 missing.json，按未指定处理)\n", before)
            self.assertIn(f"  检查点     {CHECKPOINT}\n", before)
            s.child.sendline("/q")
            s.until_menu()
            out, status = s.quit()
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("bye\n"), out)

    def test_sample_prompts_and_end_of_input_inside_an_entry(self):
        with Workdir() as w:
            write_checkpoint(w)
            # A prompt that begins with "--" is still the prompt.
            r = w.run([], env=env(), stdin="8\n\n--春风\n5\nq\n".encode())
            self.assertEqual(r.status, 0, r)
            self.assertIn(f"检查点文件 [{CHECKPOINT}] > 提示文本（可空） > 生成长度 [40] > loaded {CHECKPOINT}\n",
                          r.stdout)
            self.assertIn("  输入 --春风\n", r.stdout)
            self.assertNotIn("sample:", r.stderr)
            # Input ends inside the entry: every remaining prompt takes its default.
            r = w.run([], env=env(), stdin=b"8\n")
            self.assertEqual(r.status, 0, r)
            self.assertIn(f"loaded {CHECKPOINT}\n", r.stdout)
            self.assertRegex(r.stdout, r"  输出 .+\n")
            self.assertTrue(r.stdout.endswith("› （输入结束，退出）\n"), r.stdout[-200:])


if __name__ == "__main__":
    unittest.main()
