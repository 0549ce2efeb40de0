#!/usr/bin/python3
# Models sized from a small file, and corpora that cannot give a run: the
# program must say so before it allocates or trains, not after.
import json
import os
import subprocess
import unittest

import harness
from model_fixtures import decoder_stack, genome

CAP = "1,073,741,824"


def write(w, rel, data):
    path = os.path.join(w.path, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def run_measured(w, args):
    """Runs the program in w; returns (stdout, stderr, status, peak resident MiB,
    processor seconds). Processor time, unlike the clock, does not grow with
    the machine's load."""
    p = subprocess.Popen([harness.BIN, *args], cwd=w.path, env=harness.make_env(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with p.stdout, p.stderr:
        out, err = p.stdout.read(), p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return out.decode(), err.decode(), p.returncode, usage.ru_maxrss / 1024, usage.ru_utime + usage.ru_stime


class ModelSize(unittest.TestCase):
    def test_inspect_shows_a_huge_genome_without_building_it(self):
        # 231 bytes describing 830 million parameters (3.3 GB of weights).
        with harness.Workdir() as w:
            write(w, "big.json", json.dumps(genome(decoder_stack(3, 4, 16384), 4096, 3000), separators=(",", ":")))
            out, err, status, peak_mib, _ = run_measured(w, ["inspect", "--genome", "big.json"])
            self.assertEqual((err, status), ("", 0))
            self.assertTrue(out.endswith("  物化       params≈830073784\n  slots      [0, 1, 2]\n"), out)
            self.assertLess(peak_mib, 400, "the screen needs no weights")

    def test_train_refuses_a_forward_record_that_cannot_fit(self):
        # Few parameters, but eight heads on a window of 4096 keep a billion
        # attention probabilities per sequence for the backward pass.
        with harness.Workdir() as w:
            out, err, status, peak_mib, _ = run_measured(
                w, ["train", "--data", "toy", "--cpu", "--seq", "4096", "--layers", "8", "--heads", "8",
                    "--d-model", "64", "--steps", "1"])
            self.assertEqual(status, 1)
            self.assertEqual(err, "train: 模型在 4096 个位置的窗口上每条序列要为反向传播保存约 1,117,003,776 个激活值"
                                  f"（8 层），超过上限 {CAP}；请减小 --seq、层数、heads 或前馈宽度\n")
            self.assertNotIn("模型参数", out)
            self.assertLess(peak_mib, 400)

    def test_train_says_how_slow_a_deep_genome_is_before_building_it(self):
        # A tied recursion of depth 200: a million parameters, but every step
        # applies the block 200 times. --gpu-only with --cpu ends the run at the
        # device choice, after the estimate, so that no step is taken.
        with harness.Workdir() as w:
            root = {"Recursive": {"depth": 200, "tied": True, "body": {"DecoderBlock": {"heads": 4, "d_ff": 1024}}}}
            write(w, "deep.json", json.dumps(genome(root, 256, 0)))
            out, err, status, _, cpu_seconds = run_measured(
                w, ["train", "--data", "toy", "--genome", "deep.json", "--steps", "300", "--cpu", "--gpu-only"])
            self.assertEqual(status, 1)
            self.assertEqual(err.splitlines(), [
                "注意 估计每步约 32 秒（649.3 GFLOP，按每秒约 20 GFLOP 估算），300 步约 3 小时；"
                "可减小 --seq、--batch 或 genome 里 Recursive 的 depth",
                "train: --gpu-only was requested but no CUDA device is available"])
            # One step would take some 30 processor seconds; the screen stops
            # at the corpus, before the model is built or a plan is drawn.
            self.assertLess(cpu_seconds, 10)
            self.assertTrue(out.endswith("  词表  33   训练  8 条   验证  8 条   序列  32\n"), out)
            # An ordinary run says nothing of the kind.
            r = w.run(["train", "--data", "toy", "--steps", "1", "--cpu", "--gpu-only"])
            self.assertEqual(r.stderr, "train: --gpu-only was requested but no CUDA device is available\n")

    def test_evolve_refuses_seeds_beyond_the_caps(self):
        cases = [
            (["--d-model", "65536"], "错误 模型有 "),
            (["--seq", "8192", "--seed-heads", "8", "--d-model", "64"],
             "错误 模型在 8192 个位置的窗口上每条序列要为反向传播保存约 1,097,351,168 个激活值（2 层），"
             f"超过上限 {CAP}；请减小 --seq、层数、heads 或前馈宽度"),
        ]
        for args, message in cases:
            with self.subTest(args=args), harness.Workdir() as w:
                _, err, status, peak_mib, _ = run_measured(w, ["evolve", "--data", "toy", "--gens", "1", *args])
                self.assertEqual(status, 1)
                self.assertTrue(err.splitlines()[-1].startswith(message), err)
                self.assertIn(f"超过上限 {CAP}", err)
                self.assertLess(peak_mib, 400)


class CorpusMessages(unittest.TestCase):
    def train_error(self, files):
        with harness.Workdir() as w:
            for rel, data in files.items():
                write(w, os.path.join("data", "c", rel), data)
            r = w.run(["train", "--data", "c", "--cpu", "--steps", "2"])
            self.assertEqual(r.status, 1, r)
            self.assertNotIn("计划", r.stdout, "refused before the run starts")
            return r.stderr

    def test_corpora_that_cannot_give_a_run_say_why_at_load_time(self):
        cases = [
            ("one sample leaves no validation set", {"a.txt": "only one line here\n"},
             "train: 验证集为空：data/c 只有 1 条可用样本，全部留作训练；至少需要 2 条样本，"
             "或在数据集目录里放一个验证文件（文件名含 valid、val 或 test）\n"),
            ("every line shorter than four characters", {"a.txt": "ab\ncd\n\nxyz\n"},
             "train: no samples parsed from JSONL/text：没有一行达到 4 个字符（3 行是解析成功但被这条长度规则滤掉的）；"
             "少于 4 个字符的样本提供不了上下文\n"),
            ("a dialogue array cut in its third element", {"a.json": '["一二三四", ["你 好", "在 吗"], "五六'},
             "train: dialogue JSON 在字节 48 处结束，外层数组没有闭合（文件被截断？）：已读完 2 个元素、2 条样本，"
             "从字节 41 起的第 3 个元素没有读完\n"),
            ("a dialogue array with text that is not UTF-8",
             {"a.json": b'["first sample", "second \xff\xfe sample", "third sample"]'},
             "train: dialogue JSON 第 2 个元素（从字节 17 起）不是有效的 UTF-8：之前已读完 1 个元素、1 条样本\n"),
        ]
        for name, files, message in cases:
            with self.subTest(name):
                self.assertEqual(self.train_error(files), message)

    def test_evolve_refuses_a_corpus_without_validation_samples(self):
        with harness.Workdir() as w:
            write(w, "data/single/train.jsonl", '{"text":"床前明月光疑是地上霜举头望明月低头思故乡"}\n')
            r = w.run(["evolve", "--data", "single", "--pop", "2", "--elite", "0", "--gens", "2", "--cpu"])
            self.assertEqual(r.status, 1, r)
            self.assertEqual(r.stderr, "错误 验证集为空：data/single 只有 1 条可用样本，全部留作训练；至少需要 2 条样本，"
                                       "或在数据集目录里放一个验证文件（文件名含 valid、val 或 test）\n")
            self.assertEqual(os.listdir(w.path), ["data"], "nothing written")


if __name__ == "__main__":
    unittest.main()
