#!/usr/bin/python3
# The train command without a terminal: the plan block, validation lines, the
# files a run writes (kinds, names, recorded losses), pruning, the options that
# shape a run, continuing a checkpoint, the weights of a run whose only step has
# learning rate 0, and every setup error.
import json
import os
import re
import time
import unittest

import harness
import reference_model as ref

STAMP = re.compile(r"\d{8}-\d{6}")
NO_DEVICE = ("  [gpu] No CUDA devices found\n"
             "注意 没有可用的 CUDA 设备，本次在 CPU 上训练（`quorridge gpu` 可查看设备）\n")
BANNER_SEED = (
    "╔════════════════════════════════════════════════════════════════════════════╗\n"
    "║   Quorridge v1.0.0 · 训练                                                  ║\n"
    "║   从头训练种子模型                                                         ║\n"
    "╚════════════════════════════════════════════════════════════════════════════╝\n")
TOY_ROWS_16 = (
    "  数据集     toy\n"
    "  样本       全部 16 条\n"
    "  synthetic periodic patterns\n"
    "  词表  33   训练  9 条   验证  8 条   序列  16\n")
VAL_LINE = re.compile(r"^  \[ *(\d+)/(\d+)\] val (\d+\.\d{4})  ppl +(\d+\.\d{2})  train (\d+\.\d{4})  "
                      r"lr (\d\.\d{5})(  ← 最优)?$")


def mask(text):
    return STAMP.sub("STAMP", text)


def val_lines(stdout):
    return [VAL_LINE.match(l) for l in stdout.splitlines() if VAL_LINE.match(l)]


def models(w, folder="models"):
    path = os.path.join(w.path, folder)
    return sorted(n for n in os.listdir(path) if not n.startswith(".")) if os.path.isdir(path) else []


def load(w, rel):
    with open(os.path.join(w.path, rel), encoding="utf-8") as f:
        return json.load(f)


def train(w, *args):
    return w.run(["train", *args], timeout=600)


class PlanAndFiles(unittest.TestCase):
    def test_toy_run_prints_the_plan_validates_and_writes_one_trained_file(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--seq", "16", "--steps", "25", "--batch", "4")
            self.assertEqual(r.status, 0, r)
            self.assertEqual(r.stderr, NO_DEVICE)
            name = "quorridge-trained-toy-d32-l2-h4-STAMP.json"
            out = mask(r.stdout)
            self.assertTrue(out.startswith(
                BANNER_SEED + TOY_ROWS_16 +
                "  模型参数   29633 个\n"
                "  设备       CPU\n"
                f"  输出       models/{name}\n"
                "  计划       25 步  |  批大小 4  |  学习率 0.06 → 0.00600（warmup 2）  |  每 10 步验证\n"
                "  覆盖       100 样本 ≈ 语料的 1111.11%（11.11 遍）\n"
                "[0/25] 准备中\n"
                "[2/25] loss "), out)
            steps = [int(m.group(1)) for m in val_lines(r.stdout)]
            self.assertEqual(steps, [10, 20, 25])
            vals = [float(m.group(3)) for m in val_lines(r.stdout)]
            best = min(vals)
            tail = out[out.index("── 训练完成"):]
            self.assertRegex(tail, r"^── 训练完成 ─+\n"
                                   r"  最优 val   \d+\.\d{4}（第 \d+ 步）\n"
                                   r"  困惑度     \d+\.\d{2}\n"
                                   f"  输出       models/{name}\n"
                                   # The time rows and the curve of the three validations (3 rows, axis, steps).
                                   r"  用时       \d+\.\ds（验证占 \d+%）\n"
                                   r"  速度       [\d.]+ 步/s · [\d,]+ tok/s\n"
                                   r"  算力       [\d.]+ GFLOP/s（本机乘加峰值的 \d+%）\n"
                                   r"  验证曲线   3 次验证\n"
                                   r"(  .+\n){5}"
                                   "\n"
                                   f"  下一步：  quorridge chat --model models/{name}\n"
                                   f"            quorridge train --model models/{name} --steps 200\n$")
            files = models(w)
            self.assertEqual(len(files), 1)
            self.assertRegex(files[0], r"^quorridge-trained-toy-d32-l2-h4-\d{8}-\d{6}\.json$")
            ck = load(w, "models/" + files[0])
            self.assertEqual(ck["format"], "quorridge-checkpoint-v1")
            self.assertEqual(ck["dataset"], "toy")
            self.assertEqual(ck["genome"]["max_seq"], 16)
            self.assertEqual(ck["genome"]["vocab_size"], 33)
            self.assertEqual(f"{ck['val_loss']:.4f}", f"{best:.4f}")
            self.assertIn(f"  最优 val   {best:.4f}（第", r.stdout)

    def test_first_step_has_rate_zero_so_a_one_step_run_saves_the_initial_weights(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--steps", "1", "--out", "one.json")
            self.assertEqual(r.status, 0, r)
            self.assertIn("  [    1/1] val ", r.stdout)
            ck = ref.load_checkpoint_json(os.path.join(w.path, "one.json"))
            root = ck["genome"]["root"]
            fresh = ref.build_model(root, 32, 33, 0x9E3779B97F4A7C15)
            saved = ref.checkpoint_parameters(ck)
            expected = ref.parameters(fresh)
            self.assertEqual([n for n, _ in saved], [n for n, _ in expected])
            for (name, a), (_, b) in zip(saved, expected):
                self.assertEqual(a.shape, b.shape, name)
                self.assertTrue((a.view("uint32") == b.view("uint32")).all(), name)

    def test_a_worse_second_run_is_pruned_and_the_kept_file_is_suggested(self):
        with harness.Workdir() as w:
            first = train(w, "--data", "toy", "--steps", "30")
            self.assertEqual(first.status, 0, first)
            kept = models(w)[0]
            time.sleep(1.1)  # a later stamp for the second file
            second = train(w, "--data", "toy", "--steps", "2", "--eval-every", "1")
            self.assertEqual(second.status, 0, second)
            self.assertEqual(models(w), [kept])
            m = re.search(r"  输出       models/(\S+)\n", second.stdout)
            gone = m.group(1)
            self.assertNotEqual(gone, kept)
            val = re.search(r"  最优 val   (\d+\.\d{4})（", second.stdout).group(1)
            self.assertIn(
                f"  清理       本次结果 {gone}（val {val}）\n"
                "  提示 该数据集+架构只保留最优，本次结果不如已有的检查点\n"
                f"  保留       models/{kept}（该数据集+架构现存最优，val 已记录在文件里）\n"
                "\n"
                f"  下一步：  quorridge chat --model models/{kept}\n", second.stdout)

            # --keep 0 keeps everything; a better run replaces the worse one.
            time.sleep(1.1)
            third = train(w, "--data", "toy", "--steps", "2", "--keep", "0")
            self.assertEqual(third.status, 0, third)
            self.assertEqual(len(models(w)), 2)
            self.assertNotIn("清理", third.stdout)
            time.sleep(1.1)
            fourth = train(w, "--data", "toy", "--steps", "60")
            self.assertEqual(fourth.status, 0, fourth)
            self.assertEqual(len(models(w)), 1)
            self.assertIn("  清理       旧结果 ", fourth.stdout)
            self.assertNotIn(kept, models(w))

    def test_out_names_the_file_creates_its_folders_and_disables_pruning(self):
        with harness.Workdir() as w:
            self.assertEqual(train(w, "--data", "toy", "--steps", "40").status, 0)
            before = models(w)
            r = train(w, "--data", "toy", "--steps", "2", "--out", "runs/a/b.json", "--save-every", "1")
            self.assertEqual(r.status, 0, r)
            self.assertIn("  输出       runs/a/b.json\n", r.stdout)
            self.assertNotIn("清理", r.stdout)
            self.assertEqual(models(w), before)
            self.assertTrue(r.stdout.endswith("  下一步：  quorridge chat --model runs/a/b.json\n"
                                              "            quorridge train --model runs/a/b.json --steps 200\n"))
            # Snapshots go next to the output file.
            snaps = models(w, "runs/a")
            self.assertEqual(len(snaps), 3)
            self.assertRegex(snaps[0], r"^b\.json$")
            self.assertRegex(snaps[1], r"^quorridge-snapshot-toy-d32-l2-h4-step1-\d{8}-\d{6}\.json$")
            self.assertRegex(snaps[2], r"^quorridge-snapshot-toy-d32-l2-h4-step2-\d{8}-\d{6}\.json$")


class RunShape(unittest.TestCase):
    def test_default_plan_on_the_toy_corpus(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--seq", "16")
            self.assertEqual(r.status, 0, r)
            self.assertIn(TOY_ROWS_16, r.stdout)
            self.assertIn("  计划       300 步  |  批大小 16  |  学习率 0.06 → 0.00600（warmup 30）  |  每 10 步验证\n"
                          "  覆盖       4,800 样本 ≈ 语料的 53333.33%（533.33 遍）\n"
                          "[0/300] 准备中\n", r.stdout)
            self.assertEqual([int(m.group(1)) for m in val_lines(r.stdout)], list(range(10, 301, 10)))
            # Warm-up: step 10 runs at 0.06 * 9 / 30, the last step just above the floor.
            lines = val_lines(r.stdout)
            self.assertEqual(lines[0].group(6), "0.01800")
            self.assertEqual(lines[-1].group(6), "0.00600")

    def test_epochs_set_the_step_count_and_override_steps(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--seq", "16", "--batch", "4", "--epochs", "2", "--steps", "100")
            self.assertEqual(r.status, 0, r)
            self.assertIn("  计划       6 步  |  批大小 4  |  学习率 0.06 → 0.00600（warmup 1）  |  每 10 步验证\n"
                          "  覆盖       24 样本 ≈ 语料的 266.67%（2.67 遍）\n", r.stdout)
            self.assertEqual([int(m.group(1)) for m in val_lines(r.stdout)], [6])

    def test_patience_stops_after_validations_without_improvement(self):
        with harness.Workdir() as w:
            # A minimum drop of 100 makes every validation after the first a miss.
            r = train(w, "--data", "toy", "--steps", "100", "--eval-every", "5", "--patience", "2",
                      "--min-delta", "100")
            self.assertEqual(r.status, 0, r)
            lines = val_lines(r.stdout)
            self.assertEqual([int(m.group(1)) for m in lines], [5, 10, 15])
            self.assertEqual([bool(m.group(7)) for m in lines], [True, False, False])
            self.assertIn("  [   15/100] val ", r.stdout)
            self.assertIn("        早停 连续 2 次验证无改进，提前停止\n\n── 训练完成", r.stdout)
            self.assertIn(f"  最优 val   {lines[0].group(3)}（第 5 步）\n", r.stdout)
            ck = load(w, "models/" + models(w)[0])
            self.assertEqual(f"{ck['val_loss']:.4f}", lines[0].group(3))

    def test_patience_zero_never_stops_early(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--steps", "30", "--eval-every", "5", "--min-delta", "100")
            self.assertEqual(r.status, 0, r)
            self.assertEqual(len(val_lines(r.stdout)), 6)
            self.assertNotIn("早停", r.stdout)

    def test_save_every_writes_snapshots_without_a_validation_loss(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--steps", "12", "--save-every", "5")
            self.assertEqual(r.status, 0, r)
            files = models(w)
            snaps = [f for f in files if f.startswith("quorridge-snapshot-")]
            self.assertEqual([re.search(r"-(step\d+)-", f).group(1) for f in snaps], ["step10", "step5"])
            for f in snaps:
                self.assertIn(f"        周期存档 models/{f}\n", r.stdout)
                self.assertIsNone(load(w, "models/" + f)["val_loss"])
            self.assertEqual(len(files), 3)
            self.assertNotIn("默认只跑", r.stdout)

    def test_eval_every_zero_validates_every_step(self):
        with harness.Workdir() as w:
            r = train(w, "--data", "toy", "--steps", "3", "--eval-every", "0", "--batch", "1")
            self.assertEqual(r.status, 0, r)
            self.assertIn("  计划       3 步  |  批大小 1  |  学习率 0.06 → 0.00600（warmup 1）  |  每 1 步验证\n"
                          "  覆盖       3 样本 ≈ 语料的 37.50%（0.38 遍）\n", r.stdout)
            self.assertEqual([int(m.group(1)) for m in val_lines(r.stdout)], [1, 2, 3])

    def test_long_runs_get_both_hint_lines(self):
        with harness.Workdir() as w:
            # Planning only: an option error after the plan would be a different run, so
            # this run is real but tiny per step (one window per step).
            r = train(w, "--data", "toy", "--seq", "128", "--batch", "1", "--steps", "2000", "--eval-every", "1000")
            self.assertEqual(r.status, 0, r)
            self.assertIn(
                "  覆盖       2,000 样本 ≈ 语料的 25000.00%（250.00 遍）\n"
                "        2000 步且未设 --save-every：最优检查点只在结束时写一次，进程被强杀或断电会丢掉整轮结果"
                "（例如 --save-every 200）\n", r.stdout)

    def test_low_coverage_hint_names_the_epoch_length(self):
        with harness.Workdir() as w:
            w.copy_corpus("tang-poems")
            # 4 steps of 8 windows cover under a tenth of the 600 sampled poems.
            r = train(w, "--data", "tang", "--steps", "4", "--batch", "8", "--eval-every", "100", "--samples", "600")
            self.assertEqual(r.status, 0, r)
            m = re.search(r"  词表  \d+   训练  (\d+) 条", r.stdout)
            windows = int(m.group(1))
            epoch = -(-windows // 8)
            self.assertIn(
                f"  覆盖       32 样本 ≈ 语料的 {100 * 32 / windows:.2f}%（{32 / windows:.2f} 遍）\n"
                f"        默认只跑 4 步；训完一遍整个语料是 --epochs 1（{epoch:,} 步），--epochs N 即 N 遍\n",
                r.stdout)
            self.assertIn("  数据集     tang-poems\n"
                          "  样本       共 800 条，按内存上限 2048.0 MB 在整个文件上均匀抽样 600 条\n", r.stdout)
            self.assertIn("models/quorridge-trained-tang-poems-d32-l2-h4-", r.stdout)

    def test_a_large_dataset_gets_the_scan_row_before_loading(self):
        with harness.Workdir() as w:
            folder = os.path.join(w.path, "data", "big")
            os.makedirs(folder)
            with open(os.path.join(folder, "train.txt"), "w") as f:
                f.write("".join(f"第{i}行文字内容\n" for i in range(50)))
            # A sparse file that counts toward the dataset's size but is not read.
            with open(os.path.join(folder, "zzz.txt"), "wb") as f:
                f.truncate(300 * 1048576)
            r = train(w, "--data", "big", "--steps", "1")
            self.assertEqual(r.status, 0, r)
            self.assertIn("║   从头训练种子模型                                                         ║\n"
                          "╚════════════════════════════════════════════════════════════════════════════╝\n"
                          "  扫描       big（300.0 MB）· 在整个语料上取样，大文件需要几十秒…\n"
                          "  数据集     big\n", r.stdout)
            # Partial names select the dataset but do not announce a scan.
            r = train(w, "--data", "bi", "--steps", "1")
            self.assertEqual(r.status, 0, r)
            self.assertNotIn("扫描", r.stdout)


class Continue(unittest.TestCase):
    def test_continuing_a_checkpoint_writes_finetuned_with_the_lower_peak(self):
        with harness.Workdir() as w:
            self.assertEqual(train(w, "--data", "toy", "--steps", "20", "--out", "base.json").status, 0)
            base = load(w, "base.json")
            # With both sources the checkpoint wins (the genome file is not even read).
            r = train(w, "--data", "toy", "--model", "base.json", "--genome", "absent.json", "--steps", "20")
            self.assertEqual(r.status, 0, r)
            self.assertTrue(r.stdout.startswith(
                "╔════════════════════════════════════════════════════════════════════════════╗\n"
                "║   Quorridge v1.0.0 · 训练                                                  ║\n"
                "║   从检查点继续训练                                                         ║\n"
                "╚════════════════════════════════════════════════════════════════════════════╝\n"
                "  继续自     base.json\n"
                "  架构       Rec[untied×2](Block(h=4,ff=96))\n"
                f"  参数       29633 个  |  词表 33  |  存档 val_loss Some({base['val_loss']})\n"
                "  数据集     toy\n"
                "  样本       全部 16 条\n"
                "  synthetic periodic patterns (reused vocabulary)\n"), r.stdout)
            self.assertIn("学习率 0.02 → 0.00200（warmup 2）", r.stdout)
            files = models(w)
            self.assertEqual(len(files), 1)
            self.assertRegex(files[0], r"^quorridge-finetuned-toy-d32-l2-h4-\d{8}-\d{6}\.json$")
            tuned = load(w, "models/" + files[0])
            self.assertEqual(tuned["vocab_itos"], base["vocab_itos"])
            self.assertLess(tuned["val_loss"], base["val_loss"])

    def test_a_genome_file_gives_the_architecture(self):
        with harness.Workdir() as w:
            genome = {"id": 3, "generation": 1, "d_model": 16, "vocab_size": 0, "max_seq": 64,
                      "root": {"Seq": {"steps": [{"Attention": {"heads": 2}}, {"SwiGLU": {"d_ff": 24}}]}}}
            with open(os.path.join(w.path, "g.json"), "w") as f:
                json.dump(genome, f)
            r = train(w, "--data", "toy", "--genome", "g.json", "--steps", "3", "--heads", "5")
            self.assertEqual(r.status, 0, r)
            self.assertIn("║   用 genome 架构从头训练", r.stdout)
            self.assertIn("  架构来自   g.json\n  架构       Seq[Attn(h=2) → SwiGLU(ff=24)]\n", r.stdout)
            files = models(w)
            self.assertRegex(files[0], r"^quorridge-trained-toy-d16-l2-h2-\d{8}-\d{6}\.json$")
            self.assertEqual(load(w, "models/" + files[0])["genome"]["root"], genome["root"])


class Errors(unittest.TestCase):
    def check(self, args, stderr, status=1, stdout_has=None, setup=None, stdout_lacks="模型参数"):
        with harness.Workdir() as w:
            if setup:
                setup(w)
            r = w.run(["train", *args])
            self.assertEqual((r.status, r.stderr), (status, stderr), r)
            if stdout_has is not None:
                self.assertIn(stdout_has, r.stdout)
            if stdout_lacks:
                self.assertNotIn(stdout_lacks, r.stdout)
            self.assertEqual(models(w), [], "nothing is written")
            return r

    def test_option_and_parsing_errors(self):
        cases = [
            ([], "错误 没有可用数据集：把语料放进 data/<名字>/（用 quorridge datasets 查看），或用 --data 指定\n"),
            (["--data", "toy", "--seq", "1"], "错误 --seq 至少为 2（下一个 token 预测需要两个位置），收到 1\n"),
            (["--data", "toy", "--steps"], "train: --steps 缺少取值\n"),
            (["--data", "--steps", "5"],
             "train: --data 缺少取值（后面紧跟的是另一个参数）；如果值本身以 -- 开头，请写成 --data=值\n"),
            (["--data", "toy", "--seed", "-1"], "train: --seed 需要一个非负整数，收到 '-1'\n"),
            (["--data", "toy", "--lr", "fast"], "train: --lr 需要一个小数，收到 'fast'\n"),
            (["--data", "toy", "--lr", "inf"], "错误 --lr 必须是有限的数，收到 'inf'\n"),
            (["--data", "toy", "--lr=NaN"], "错误 --lr 必须是有限的数，收到 'NaN'\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                r = self.check(args, stderr)
                self.assertEqual(r.stdout, "")

    def test_setup_errors(self):
        def write(name, text):
            def setup(w):
                path = os.path.join(w.path, name)
                os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            return setup

        cases = [
            (["--data", "toy", "--heads", "3"],
             "train: --heads 3 不能整除 d_model 32（每头维度必须是整数）；d_model 32 可用的 --heads：1、2、4、8、16\n",
             None),
            (["--data", "toy", "--heads", "0"], "train: --heads 必须 ≥ 1\n", None),
            (["--data", "toy", "--d-model", "0"], "train: d_model 必须 ≥ 1（收到 0）\n", None),
            (["--data", "toy", "--cpu", "--gpu-only"],
             "train: --gpu-only was requested but no CUDA device is available\n", None),
            (["--data", "toy", "--gpu-only"],
             "  [gpu] No CUDA devices found\ntrain: --gpu-only was requested but no CUDA device is available\n", None),
            (["--data", "nosuch"], "train: 找不到数据集 'nosuch'（data/ 下）\n", None),
            (["--data", "data/empty"], "train: no data files in data/empty\n", lambda w: os.makedirs(
                os.path.join(w.path, "data", "empty"))),
            (["--data", "toy", "--genome", "missing.json"],
             "train: read missing.json: No such file or directory\n", None),
            (["--data", "toy", "--genome", "g.json"], None, write("g.json", "{\"id\": 1,")),
            (["--data", "toy", "--genome", "g.json"],
             "train: 基因组里的 heads 3 不能整除 d_model 16（每头维度必须是整数）；d_model 16 可用的 heads：1、2、4、8、16\n",
             write("g.json", json.dumps({"id": 1, "generation": 0, "d_model": 16, "vocab_size": 0, "max_seq": 64,
                                         "root": {"Attention": {"heads": 3}}}))),
            (["--data", "toy", "--model", "missing.json"], None, None),
            (["--data", "toy", "--model", "bad.json"], None, write("bad.json", "{\"format\":\"x\"}")),
            (["--data", "toy", "--seq", "100000"], "train: 序列长度 100000 超过上限 8192\n", None),
            (["--data", "toy", "--batch", "100000000"],
             "train: --batch 100000000 过大：每步 100000000 × 32 个 token 超过上限 67108864\n", None),
            (["--data", "toy", "--d-model", "65536", "--heads", "1", "--layers", "4096"],
             "train: 模型有 228,701,912,629,281 个参数，超过上限 1,073,741,824；请减小 d_model、层数或前馈宽度\n", None),
        ]
        for args, stderr, setup in cases:
            with self.subTest(args=args):
                with harness.Workdir() as w:
                    if setup:
                        setup(w)
                    r = w.run(["train", *args])
                    self.assertEqual(r.status, 1, r)
                    if stderr is None:
                        self.assertRegex(r.stderr, r"^train: (read|parse) (g|missing|bad)\.json: .+\n$")
                    else:
                        self.assertEqual(r.stderr, stderr)
                    self.assertNotIn("模型参数", r.stdout)
                    self.assertEqual(models(w), [])

    def test_an_output_folder_that_cannot_be_made_stops_the_run_before_training(self):
        with harness.Workdir() as w:
            with open(os.path.join(w.path, "plain"), "w") as f:
                f.write("a file, not a folder")
            r = train(w, "--data", "toy", "--steps", "2", "--out", "plain/x.json", "--save-every", "1")
            self.assertEqual(r.status, 1, r)
            self.assertRegex(r.stderr, r"^train: 输出 plain/x\.json 无法写入（create dir plain: .+），未开始训练\n$")
            self.assertNotIn("val ", r.stdout)
            self.assertEqual(sorted(os.listdir(w.path)), ["plain"])


if __name__ == "__main__":
    unittest.main()
