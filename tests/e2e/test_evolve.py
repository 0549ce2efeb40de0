#!/usr/bin/python3
# The evolve command: its option errors, a whole run on the toy corpus with the
# two files it leaves, and the S / Q hot keys on a pseudo-terminal.
import json
import os
import re
import unittest

from harness import Workdir, make_env, pty_output, run

ELITE_MESSAGE = ("--elite {0} 必须小于 --pop {1}：精英占满整个种群就没有子代，后续每一代都在原地重新评估同一批基因组"
                 "（想要小种群就一并调低 --elite，例如 --pop 1 --elite 0）")

# (arguments after "evolve", the whole standard error). Each fails before the
# run starts, with status 1 and nothing on standard output.
OPTION_ERRORS = [
    (["--data", "toy", "--seed", "abc"], "evolve: --seed 需要一个非负整数，收到 'abc'\n"),
    (["--data", "toy", "--lr", "x"], "evolve: --lr 需要一个小数，收到 'x'\n"),
    (["--data", "toy", "--steps"], "evolve: --steps 缺少取值\n"),
    (["--data"], "evolve: --data 缺少取值\n"),
    (["--out", "--pop", "3"],
     "evolve: --out 缺少取值（后面紧跟的是另一个参数）；如果值本身以 -- 开头，请写成 --out=值\n"),
    (["--data", "toy", "--d-model", "30", "--seed-heads", "4"],
     "错误 --seed-heads 4 不能整除 d_model 30（每头维度必须是整数）；d_model 30 可用的 --seed-heads：1、2、3、5、6、10、15\n"),
    (["--data", "toy", "--seq", "1", "--pop", "0"],
     "错误 --seq 至少为 2（下一个 token 预测需要两个位置），收到 1\n"),
    (["--data", "toy", "--pop", "0"], "错误 --pop 至少为 1\n"),
    (["--data", "toy", "--pop", "3", "--elite", "3", "--gens", "0"], "错误 " + ELITE_MESSAGE.format(3, 3) + "\n"),
    (["--data", "toy", "--gens", "0"], "错误 --gens 至少为 1（0 代不会评估任何基因组）\n"),
    (["--data", "toy", "--cpu=1"], "错误 --cpu 是开关，不接受取值（写成 --cpu）\n"),
    (["--data", "toy", "--popp", "3"], "错误 未知参数 --popp（是不是 --pop？）；quorridge --help 可查看全部参数\n"),
]

# Errors of the preparation: the screen is shown first, then the error.
PREPARATION_ERRORS = [
    (["--data", "no-such-corpus"], "错误 数据集 'no-such-corpus' 不存在（data/ 下没有同名目录）\n"),
    (["--data", "toy", "--gpu-only", "--cpu"], "错误 --gpu-only is incompatible with CPU training\n"),
    (["--data", "toy", "--gpu-only"], "错误 --gpu-only requested but no CUDA device is available\n"),
    # Seed architectures no model can be built from are refused before any training.
    (["--data", "toy", "--seed-layers", "5000"],
     "错误 基因组展开后的层数超过上限 4096（或 depth 相乘溢出）——请把 Recursive 的 depth 调小\n"),
    (["--data", "toy", "--d-model", "131072"], "错误 基因组的 d_model 131072 超过上限 65536\n"),
    # Valid but far too large to build: refused before any allocation.
    (["--data", "toy", "--d-model", "65536", "--seed-heads", "4"],
     "错误 模型有 55,839,817,761 个参数，超过上限 1,073,741,824；请减小 d_model、层数或前馈宽度\n"),
]

GEN_LINE = re.compile(r"^  第 *(\d+)代 │ 最优 \S+ │ 均值 \S+ │ id +\d+ │ \d+ 层 │ \d+ 组 │ .+$", re.M)


def model_files(workdir, kind):
    folder = os.path.join(workdir.path, "models")
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder) if n.startswith(f"quorridge-{kind}-"))


class EvolveOptionErrors(unittest.TestCase):
    def test_option_errors(self):
        for args, stderr in OPTION_ERRORS:
            with self.subTest(args=args):
                r = run(["evolve", *args])
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.stdout, "")
                self.assertEqual(r.stderr, stderr)

    def test_preparation_errors(self):
        for args, tail in PREPARATION_ERRORS:
            with self.subTest(args=args):
                r = run(["evolve", *args])
                self.assertEqual(r.status, 1, r)
                self.assertIn("架构进化", r.stdout)
                self.assertTrue(r.stderr.endswith(tail), r.stderr)

    def test_missing_default_dataset(self):
        # No data/ folder and no --data: the default dataset cannot be chosen.
        r = run(["evolve"])
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.startswith("错误 "), r.stderr)


class EvolveRun(unittest.TestCase):
    def test_toy_run_writes_genome_and_champion(self):
        with Workdir() as w:
            r = w.run(["evolve", "--data", "toy", "--pop", "4", "--gens", "3", "--elite", "1"])
            self.assertEqual(r.status, 0, r)
            self.assertEqual([int(g) for g in GEN_LINE.findall(r.stdout)][:3], [0, 1, 2])
            self.assertIn("  [gpu] No CUDA devices found\n", r.stderr)
            self.assertNotIn("显存", r.stderr)
            self.assertIn("注意 没有可用的 CUDA 设备，本次在 CPU 上进化（`quorridge gpu` 可查看设备）\n", r.stdout)
            self.assertIn("── 历代最优（按适应度）", r.stdout)
            retrainings = r.stdout.count("↳ 冠军权重已保留（genome ")
            self.assertGreaterEqual(retrainings, 1)
            self.assertRegex(r.stdout, rf"  评估次数\s+{12 + retrainings}\n")

            genomes = model_files(w, "genome")
            champions = model_files(w, "champion")
            self.assertEqual(len(genomes), 1, os.listdir(os.path.join(w.path, "models")))
            self.assertEqual(len(champions), 1, os.listdir(os.path.join(w.path, "models")))
            genome_path = os.path.join("models", genomes[0])
            champion_path = os.path.join("models", champions[0])
            self.assertIn(f"  下一步：  quorridge chat  --model {champion_path}\n", r.stdout)
            self.assertIn(f"            quorridge train --genome {genome_path} --data toy\n", r.stdout)

            with open(os.path.join(w.path, genome_path), encoding="utf-8") as f:
                text = f.read()
            genome = json.loads(text)
            self.assertTrue(text.startswith("{\n  \"id\": "), text[:40])
            self.assertFalse(text.endswith("\n"))
            with open(os.path.join(w.path, champion_path), encoding="utf-8") as f:
                champion = json.load(f)
            self.assertEqual(champion["format"], "quorridge-checkpoint-v1")
            self.assertEqual(champion["dataset"], "toy")
            self.assertIsInstance(champion["val_loss"], float)
            self.assertEqual(champion["genome"]["val_loss"], champion["val_loss"])
            # The report's champion row is the best genome of the file.
            self.assertIn(f"id {genome['id']} · 第 {genome['generation']} 代 · d_model 32", r.stdout)

            t = w.run(["train", "--genome", genome_path, "--data", "toy", "--steps", "3", "--eval-every", "3"])
            self.assertEqual(t.status, 0, t)
            t = w.run(["train", "--model", champion_path, "--data", "toy", "--steps", "3", "--eval-every", "3"])
            self.assertEqual(t.status, 0, t)

    def test_out_option_names_the_champion_and_removes_automatic_saves(self):
        with Workdir() as w:
            r = w.run(["evolve", "--data", "toy", "--pop", "3", "--gens", "2", "--elite", "1", "--steps", "5",
                       "--out", "out/champ.json", "--cpu"])
            self.assertEqual(r.status, 0, r)
            # CPU training asked for: no device probe, no fallback note.
            self.assertEqual(r.stderr, "")
            self.assertIn("  设备       CPU\n", r.stdout)
            self.assertNotIn("没有可用的 CUDA 设备", r.stdout)
            self.assertTrue(os.path.isfile(os.path.join(w.path, "out", "champ.json")))
            self.assertEqual(model_files(w, "champion"), [])
            self.assertIn("已保存 out/champ.json  (数据集 toy · 词表 33 · val_loss≈", r.stdout)

    def test_superseded_automatic_saves_are_removed(self):
        # With seed 1 the champion's architecture tag changes during the run: the
        # final checkpoint goes to the last automatic path and the older one goes.
        with Workdir() as w:
            r = w.run(["evolve", "--data", "toy", "--pop", "4", "--gens", "4", "--elite", "1", "--steps", "10",
                       "--seed", "1"])
            self.assertEqual(r.status, 0, r)
            saved = re.findall(r"↳ 已保存冠军权重（第 \d+ 代）到 (\S+)\n", r.stdout)
            self.assertGreater(len(set(saved)), 1, r.stdout)
            self.assertEqual(model_files(w, "champion"), [os.path.basename(saved[-1])])
            self.assertIn(f"冠军模型   已保存 {saved[-1]}  (数据集 toy", r.stdout)

    def test_single_individual_single_generation(self):
        # pop 1 with elite 0 is allowed; one generation saves its champion once.
        with Workdir() as w:
            r = w.run(["evolve", "--data", "toy", "--pop", "1", "--elite", "0", "--gens", "1", "--steps", "3"])
            self.assertEqual(r.status, 0, r)
            self.assertEqual(len(GEN_LINE.findall(r.stdout.split("历代最优")[0])), 1)
            self.assertEqual(r.stdout.count("  ↳ 已保存冠军权重（第 0 代）到 models/quorridge-champion-toy-d32-x2-g1-"), 1)
            self.assertRegex(r.stdout, r"  评估次数\s+2\n")
            self.assertEqual(len(model_files(w, "champion")), 1)

    def test_no_finite_fitness_sets_no_champion(self):
        # A learning rate so large that every individual diverges: every loss
        # is NaN, no champion is kept, and only the genome file is written.
        with Workdir() as w:
            r = w.run(["evolve", "--data", "toy", "--lr", "1e38", "--pop", "2", "--elite", "0", "--gens", "2",
                       "--steps", "3", "--cpu"])
            self.assertEqual(r.status, 0, r)
            self.assertIn("  第  0代 │ 最优 NaN │ 均值 inf │ id     0 │ 2 层 │ 1 组 │ Rec[tied×2](Block(h=4,ff=96))\n",
                          r.stdout)
            self.assertNotIn("冠军权重已保留", r.stdout)
            self.assertIn("适应度 Some(NaN) · val Some(NaN)\n", r.stdout)
            self.assertRegex(r.stdout, r"  评估次数\s+4\n")
            self.assertTrue(r.stdout.endswith("注意 冠军没有保留权重（仅有架构）\n"), r.stdout[-120:])
            self.assertEqual(len(model_files(w, "genome")), 1)
            self.assertEqual(model_files(w, "champion"), [])

    def test_same_seed_gives_same_generations(self):
        args = ["evolve", "--data", "toy", "--pop", "4", "--gens", "2", "--elite", "1", "--steps", "8"]
        a = run(args, env=make_env(QUORRIDGE_THREADS="1"))
        b = run(args, env=make_env(QUORRIDGE_THREADS="2"))
        self.assertEqual(a.status, 0, a)
        self.assertEqual(GEN_LINE.findall(a.stdout), GEN_LINE.findall(b.stdout))
        # Everything about the run but the time stamps of the file names and
        # the time each generation took.
        lines = lambda s: [re.sub(r"-\d{8}-\d{6}|  [\dhms.]+$", "", l) for l in s.splitlines()
                           if "代 │ 最优" in l or "冠军" in l]
        self.assertEqual(lines(a.stdout), lines(b.stdout))


WIDE = [(0x1100, 0x115F), (0x2E80, 0x303E), (0x3041, 0x33FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF),
        (0xAC00, 0xD7A3), (0xF900, 0xFAFF), (0xFE30, 0xFE6F), (0xFF00, 0xFF60), (0xFFE0, 0xFFE6)]


def columns(text):
    """Terminal columns of text without colour sequences (wide characters count two)."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return sum(2 if any(a <= ord(c) <= b for a, b in WIDE) else 1 for c in text)


class EvolveScreenWidth(unittest.TestCase):
    def test_the_search_screen_fits_the_terminal(self):
        # Generation rows with long trees, the noise hint, the saved-champion
        # lines and the closing rows wrap within the width; the banner box
        # and the next-step commands (whole paths, to copy) keep their form.
        for cols in (60, 80, 120):
            with self.subTest(cols=cols), Workdir() as w:
                child = w.spawn_pty(["evolve", "--data", "toy", "--pop", "6", "--gens", "3", "--elite", "2",
                                     "--steps", "20"], cols=cols, timeout=300)
                out, status = pty_output(child)
                self.assertEqual(status, 0, out)
                self.assertRegex(out, r"第 +2代")
                body = out[:out.index("下一步")]
                segments = [s for line in body.replace("\r\n", "\n").split("\n") for s in line.split("\r")]
                wide = [s for s in segments if columns(s) > cols and not s.startswith(("╔", "║", "╚"))]
                self.assertEqual(wide, [], f"{cols} columns")


class EvolveHotKeys(unittest.TestCase):
    ARGS = ["evolve", "--data", "toy", "--pop", "4", "--gens", "6", "--elite", "1", "--steps", "150"]

    def test_s_saves_a_manual_champion_file(self):
        with Workdir() as w:
            child = w.spawn_pty(self.ARGS, timeout=300)
            child.expect("热键")
            child.expect(r"第 +0代")
            child.send("s")
            # On an 80-column terminal the long path goes to a line of its own.
            child.expect(r"已保存冠军权重（第 (\d+) 代）到\s+(models/quorridge-manual-\S+\.json)")
            gen, path = child.match.group(1), child.match.group(2)
            out, status = pty_output(child)
            self.assertEqual(status, 0, out)
            self.assertIn(f"-gen{gen}-", path)
            self.assertTrue(os.path.isfile(os.path.join(w.path, path)), path)
            self.assertEqual(len(model_files(w, "manual")), 1)
            self.assertEqual(len(model_files(w, "champion")), 1)
            self.assertEqual(len(model_files(w, "genome")), 1)

    def test_q_stops_after_the_generation_and_still_writes_both_files(self):
        with Workdir() as w:
            child = w.spawn_pty(self.ARGS, timeout=300)
            child.expect(r"第 +0代")
            child.send("q")
            child.expect("  ↳ 收到停止，将在本代结束后写出结果")
            out, status = pty_output(child)
            self.assertEqual(status, 0, out)
            self.assertIn("  中断 已按 Q 停止，下面写出的冠军是已完成代数里的最优\n", out)
            run_part = out.split("历代最优")[0]
            self.assertLess(len(GEN_LINE.findall(run_part)), 6)
            self.assertEqual(len(model_files(w, "champion")), 1)
            self.assertEqual(len(model_files(w, "genome")), 1)


if __name__ == "__main__":
    unittest.main()
