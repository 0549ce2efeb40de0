#!/usr/bin/python3
# Runs a user can watch and compare: the metrics record of train and evolve
# (--log), the plot command that draws it, samples while training, the noise
# floor of evolve, and the live training screen fitting the terminal width.
import json
import os
import re
import resource
import signal
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

import harness
from harness import Workdir, make_env, pty_output

ANSI = re.compile(r"\x1b\[[0-9;]*m")
WIDE = [(0x1100, 0x115F), (0x2E80, 0x303E), (0x3041, 0x33FF), (0x3400, 0x4DBF), (0x4E00, 0x9FFF),
        (0xA000, 0xA4CF), (0xAC00, 0xD7A3), (0xF900, 0xFAFF), (0xFE30, 0xFE6F), (0xFF00, 0xFF60),
        (0xFFE0, 0xFFE6), (0x20000, 0x3FFFD)]


def width(text):
    """Terminal columns of text without its colour sequences (wide characters count two)."""
    return sum(2 if any(a <= ord(c) <= b for a, b in WIDE) else 1 for c in ANSI.sub("", text))


def records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


PROGRESS = re.compile(r"^\[(\d+)/(\d+)\] loss (\d+\.\d{4})  lr (\d\.\d{5})  [\d.]+ 步/s  [\d,]+ tok/s$")
VALIDATION = re.compile(r"^  \[ *(\d+)/\d+\] val (\d+\.\d{4})  ppl +\d+\.\d{2}  train (\d+\.\d{4})")


class TrainRecord(unittest.TestCase):
    def test_record_holds_the_printed_figures_and_samples_are_shown(self):
        with Workdir() as w:
            r = w.run(["train", "--data", "toy", "--steps", "40", "--log", "run.jsonl", "--sample-every", "2",
                       "--out", "m.json"])
            self.assertEqual(r.status, 0, r)
            recs = records(os.path.join(w.path, "run.jsonl"))
            self.assertEqual(recs[0]["type"], "run")
            self.assertEqual((recs[0]["command"], recs[0]["dataset"], recs[0]["steps"]), ("train", "toy", 40))
            self.assertEqual(recs[-1]["type"], "summary")
            progress = {p["step"]: p for p in recs if p["type"] == "progress"}
            printed = [PROGRESS.match(l) for l in r.stdout.splitlines() if PROGRESS.match(l)]
            self.assertEqual([int(m.group(1)) for m in printed], list(range(2, 41, 2)))
            for m in printed:
                p = progress[int(m.group(1))]
                self.assertEqual(f"{p['loss']:.4f}", m.group(3))
                self.assertEqual(f"{p['lr']:.5f}", m.group(4))
                self.assertGreater(p["tokens_per_s"], 0)
            vals = [l for l in recs if l["type"] == "validation"]
            shown = [VALIDATION.match(l) for l in r.stdout.splitlines() if VALIDATION.match(l)]
            self.assertEqual([(v["step"], f"{v['val_loss']:.4f}", f"{v['loss']:.4f}") for v in vals],
                             [(int(m.group(1)), m.group(2), m.group(3)) for m in shown])
            summary = recs[-1]
            self.assertIn(f"  最优 val   {summary['best_val_loss']:.4f}（第 {summary['best_step']} 步）", r.stdout)
            self.assertEqual((summary["steps"], summary["output"]), (40, "m.json"))
            # The steps' arithmetic rate, and its share of the products' measured ceiling.
            self.assertGreater(summary["gflops"], 0)
            self.assertGreater(summary["peak_share"], 0)
            # Every second validation prints a greedy sample and records it.
            samples = [l for l in r.stdout.splitlines() if l.startswith("        样本 ")]
            self.assertEqual(len(samples), 2, r.stdout)
            logged = [s for s in recs if s["type"] == "sample"]
            self.assertEqual([s["step"] for s in logged], [20, 40])
            self.assertEqual(samples[-1], f"        样本 {logged[-1]['prompt']} → {logged[-1]['text']}")
            # The summary tells the time, the speed, the arithmetic rate with its
            # share of the measured ceiling (the record's figures) and the
            # validation curve.
            self.assertRegex(r.stdout, r"\n  用时       [\d.]+s（验证占 \d+%）\n  速度       [\d.]+ 步/s · [\d,]+ tok/s\n"
                                       r"  算力       [\d.]+ GFLOP/s（本机乘加峰值的 \d+%）\n"
                                       r"  验证曲线   4 次验证\n")
            self.assertIn(f"  算力       {summary['gflops']:.1f} GFLOP/s（本机乘加峰值的 {100 * summary['peak_share']:.0f}%）\n",
                          r.stdout)

            # A second run appends its own lines; the first ones stay.
            again = w.run(["train", "--data", "toy", "--steps", "5", "--log", "run.jsonl", "--out", "m2.json"])
            self.assertEqual(again.status, 0, again)
            both = records(os.path.join(w.path, "run.jsonl"))
            self.assertEqual(both[:len(recs)], recs)
            self.assertEqual([x["type"] for x in both].count("run"), 2)

    def test_a_killed_run_keeps_every_line_it_wrote(self):
        with Workdir() as w:
            p = subprocess.Popen([harness.BIN, "train", "--data", "toy", "--steps", "100000", "--log", "run.jsonl",
                                  "--out", "m.json"], cwd=w.path, env=make_env(), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            path = os.path.join(w.path, "run.jsonl")
            deadline = time.time() + 60
            while time.time() < deadline and (not os.path.exists(path) or os.path.getsize(path) < 20000):
                time.sleep(0.05)
            p.send_signal(signal.SIGKILL)
            p.wait()
            with open(path, encoding="utf-8") as f:
                text = f.read()
            self.assertTrue(text.endswith("\n"))
            lines = [json.loads(l) for l in text.splitlines()]
            self.assertGreater(len(lines), 20)
            self.assertNotIn("summary", [l["type"] for l in lines])
            # The plot reads what the run recorded.
            r = w.run(["plot", "run.jsonl"])
            self.assertEqual(r.status, 0, r)

    def test_a_record_cut_by_a_full_disk_stays_readable_and_its_failure_is_said(self):
        with Workdir() as w:
            path = os.path.join(w.path, "run.jsonl")
            with open(path, "w", encoding="utf-8") as f:
                f.write('{"type":"run","command":"train"}\n{"type":"progress","step":1,"loss":3.0}\n{"type":"progr')
            r = w.run(["train", "--data", "toy", "--steps", "20", "--log", "run.jsonl", "--out", "m.json"])
            self.assertEqual(r.status, 0, r)
            r = w.run(["plot", "run.jsonl"])
            self.assertEqual(r.status, 0, r)
            self.assertEqual(r.stderr, "注意 run.jsonl：第 3 行不完整（写入时被截断），已跳过\n")
            self.assertIn("训练损失 （20 点）", r.stdout)

            # A disk that fills up: the record and the checkpoint (and its rescue
            # copy) all fail, and the record's failure is still reported.
            def small_files():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (3000, 3000))

            os.remove(path)
            p = subprocess.run([harness.BIN, "train", "--data", "toy", "--steps", "60", "--log", "run.jsonl",
                                "--out", "big.json"], cwd=w.path, env=make_env(TMPDIR=w.path),
                               preexec_fn=small_files, capture_output=True, timeout=300)
            err = p.stderr.decode()
            self.assertEqual(p.returncode, 1, err)
            self.assertIn("注意 指标记录写入失败：run.jsonl: File too large\n", err)
            self.assertIn("train: write big.json: File too large；", err)

    def test_a_record_that_cannot_be_opened_stops_before_training(self):
        with Workdir() as w:
            os.mkdir(os.path.join(w.path, "dir"))
            r = w.run(["train", "--data", "toy", "--steps", "5", "--log", "dir"])
            self.assertEqual(r.status, 1, r)
            self.assertTrue(r.stderr.endswith("train: --log dir: Is a directory，未开始训练\n"), r.stderr)
            models = os.path.join(w.path, "models")
            self.assertEqual(os.listdir(models) if os.path.isdir(models) else [], [])

    def test_a_missing_folder_is_made_and_one_that_cannot_be_stops_before_loading(self):
        with Workdir() as w:
            r = w.run(["train", "--data", "toy", "--steps", "2", "--log", "runs/a/x.jsonl"])
            self.assertEqual(r.status, 0, r)
            with open(os.path.join(w.path, "runs", "a", "x.jsonl")) as f:
                self.assertEqual(json.loads(f.readline())["type"], "run")
            open(os.path.join(w.path, "file"), "w").close()
            for command in (["train", "--data", "toy"], ["evolve", "--data", "toy", "--pop", "2", "--elite", "1"]):
                with self.subTest(command=command[0]):
                    r = w.run(command + ["--log", "file/x.jsonl"])
                    self.assertEqual(r.status, 1, r)
                    self.assertIn("--log file/x.jsonl：无法创建文件夹 file（", r.stderr)
                    # Nothing was loaded.
                    self.assertNotIn("词表", r.stdout)


class Plot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Workdir().__enter__()
        r = cls.dir.run(["train", "--data", "toy", "--steps", "60", "--log", "train.jsonl", "--out", "m.json"])
        assert r.status == 0, r
        r = cls.dir.run(["evolve", "--data", "toy", "--pop", "3", "--gens", "3", "--elite", "1", "--steps", "5",
                         "--log", "evolve.jsonl", "--out", "c.json"])
        assert r.status == 0, r

    @classmethod
    def tearDownClass(cls):
        cls.dir.__exit__(None, None, None)

    def test_terminal_plot_fits_every_width(self):
        for name, titles in (("train.jsonl", ["训练损失 （60 点）", "验证损失 （6 点）"]),
                             ("evolve.jsonl", ["最优适应度 （3 点）", "平均适应度 （3 点）"])):
            for cols in (40, 57, 80, 133, 200):
                with self.subTest(name=name, cols=cols):
                    r = self.dir.run(["plot", name], env=make_env(QUORRIDGE_WIDTH=str(cols)))
                    self.assertEqual(r.status, 0, r)
                    lines = r.stdout.splitlines()
                    self.assertEqual([l for l in lines if "点）" in l], titles)
                    self.assertEqual(len(lines), 2 * (1 + 8 + 2))
                    self.assertLessEqual(max(width(l) for l in lines), cols - 1)
                    self.assertEqual(max(width(l) for l in lines), cols - 1)

    def test_svg_is_well_formed_with_one_point_per_record(self):
        for name, kinds in (("train.jsonl", ("progress", "validation")), ("evolve.jsonl", ("generation", "generation"))):
            with self.subTest(name=name):
                # An existing SVG is kept unless --force is given: each series starts afresh.
                if os.path.exists(os.path.join(self.dir.path, "out.svg")):
                    os.remove(os.path.join(self.dir.path, "out.svg"))
                r = self.dir.run(["plot", name, "--svg", "out.svg"])
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.stdout, "  SVG        已写出 out.svg\n")
                root = ET.parse(os.path.join(self.dir.path, "out.svg")).getroot()
                self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
                lines = root.findall("{http://www.w3.org/2000/svg}polyline")
                recs = records(os.path.join(self.dir.path, name))
                self.assertEqual([len(l.get("points").split()) for l in lines],
                                 [sum(1 for x in recs if x["type"] == k) for k in kinds])

    def test_bad_files_and_arguments(self):
        with open(os.path.join(self.dir.path, "bad.jsonl"), "w", encoding="utf-8") as f:
            f.write('{"type":"run","command":"train"}\n{"type":"progress","step":1,"loss":"x"}\n')
        cases = [
            (["plot"], "plot: 需要一个指标记录文件：quorridge plot FILE [--svg OUT]\n"),
            (["plot", "a", "b"], "plot: 只接受一个文件，多出 'b'\n"),
            (["plot", "missing.jsonl"], "plot: missing.jsonl: No such file or directory\n"),
            (["plot", "m.json"], "plot: m.json: "),
            (["plot", "bad.jsonl"], "plot: bad.jsonl: 第 2 行："),
            (["plot", "train.jsonl", "--svg", "train.jsonl"], "plot: --svg train.jsonl 就是要读的记录文件，不会覆盖它\n"),
            (["plot", "train.jsonl", "--svg"], "plot: --svg 缺少取值\n"),
        ]
        before = open(os.path.join(self.dir.path, "train.jsonl"), encoding="utf-8").read()
        for args, err in cases:
            with self.subTest(args=args):
                r = self.dir.run(args)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(err), r.stderr)
        self.assertEqual(open(os.path.join(self.dir.path, "train.jsonl"), encoding="utf-8").read(), before)


    def test_svg_replaces_only_a_regular_file_and_only_when_asked(self):
        with Workdir() as w:
            w.run(["plot", os.path.join(self.dir.path, "train.jsonl"), "--svg", "x.svg"])
            svg = os.path.join(w.path, "x.svg")
            with open(svg, "w") as f:
                f.write("mine")
            os.mkfifo(os.path.join(w.path, "fifo"))
            os.mkdir(os.path.join(w.path, "dir"))
            record = os.path.join(self.dir.path, "train.jsonl")
            cases = [
                (["x.svg"], "plot: --svg x.svg 已存在，未覆盖；加 --force 可替换它\n"),
                (["fifo", "--force"], "plot: write fifo: is not a regular file (a device, FIFO or socket)\n"),
                (["dir", "--force"], "plot: write dir: Is a directory\n"),
                (["new/sub/x.svg"], "plot: write new/sub/x.svg: No such file or directory\n"),
            ]
            for extra, err in cases:
                with self.subTest(extra=extra):
                    r = w.run(["plot", record, "--svg", *extra], timeout=30)
                    self.assertEqual((r.status, r.stdout, r.stderr), (1, "", err))
            self.assertEqual(open(svg).read(), "mine")
            self.assertFalse(os.path.exists(os.path.join(w.path, "new")))
            self.assertEqual(sorted(os.listdir(w.path)), ["dir", "fifo", "x.svg"])
            r = w.run(["plot", record, "--svg", "x.svg", "--force"])
            self.assertEqual(r.status, 0, r)
            self.assertTrue(open(svg).read().startswith("<?xml"))


class EvolveRecord(unittest.TestCase):
    def test_individuals_generations_and_noise_floor(self):
        with Workdir() as w:
            r = w.run(["evolve", "--data", "toy", "--pop", "4", "--gens", "2", "--elite", "1", "--steps", "10",
                       "--log", "e.jsonl", "--out", "c.json"])
            self.assertEqual(r.status, 0, r)
            recs = records(os.path.join(w.path, "e.jsonl"))
            self.assertEqual([x["type"] for x in recs],
                             ["run", "individual", "individual", "individual", "individual", "noise", "generation",
                              "individual", "individual", "individual", "individual", "generation", "summary"])
            gens = [x for x in recs if x["type"] == "generation"]
            for g in gens:
                line = re.search(rf"  第 +{g['generation']}代 │ 最优 (\S+) │ 均值 (\S+) │ id +(\d+) │ .+  [\d.]+s\n", r.stdout)
                self.assertEqual((line.group(1), line.group(2), int(line.group(3))),
                                 (f"{g['best']:.4f}", f"{g['mean']:.4f}", g["best_id"]))
            first = [x for x in recs if x["type"] == "individual"][0]
            self.assertEqual((first["generation"], first["id"], first["parent"], first["mutation"]),
                             (0, 0, None, "recursive_seed"))
            child = [x for x in recs if x["type"] == "individual" and x["id"] >= 1000][0]
            self.assertIsInstance(child["parent"], int)
            noise = [x for x in recs if x["type"] == "noise"][0]
            self.assertEqual(noise["first"], first["fitness"])
            self.assertIn(f"  噪声底     {noise['floor']:.4f}（genome 0 换种子重评：{noise['first']:.4f} 对 "
                          f"{noise['repeat']:.4f}）  未训练损失 {noise['untrained']:.4f}  ", r.stdout)
            self.assertEqual(recs[-1]["evaluations"], int(re.search(r"  评估次数\s+(\d+)\n", r.stdout).group(1)))

    def test_noise_warning_on_pure_noise_only(self):
        # A learning rate of 0 leaves every individual untrained: the ranking is noise.
        with Workdir() as w:
            r = w.run(["evolve", "--data", "toy", "--pop", "4", "--gens", "3", "--elite", "1", "--steps", "5",
                       "--lr", "0", "--out", "c.json"])
            self.assertEqual(r.status, 0, r)
            self.assertEqual(r.stdout.count("  提示 第 "), 1, r.stdout)
            self.assertRegex(r.stdout, r"在噪声之内（噪声底 \d\.\d{4}）：.+。试试更多的 --steps（现为 5）或更大的 "
                                       r"--pool-val（现为 40）\n")
            demo = w.run(["demo"])
            self.assertEqual(demo.status, 0, demo)
            self.assertNotIn("噪声", demo.stdout)


def screen_segments(text):
    """Every piece of text a terminal shows on one line: split at line breaks and carriage returns."""
    return [s for line in text.replace("\r\n", "\n").split("\n") for s in line.split("\r")]


class LiveScreenWidth(unittest.TestCase):
    def test_no_line_of_a_live_training_screen_exceeds_the_width(self):
        for cols in (60, 80, 120):
            for ascii_bar in (False, True):
                with self.subTest(cols=cols, ascii=ascii_bar), Workdir() as w:
                    env = make_env(color=True, **({"QUORRIDGE_ASCII": "1"} if ascii_bar else {}))
                    child = w.spawn_pty(["train", "--data", "toy", "--steps", "400", "--out", "m.json",
                                         "--sample-every", "5"], env=env, cols=cols, timeout=120)
                    out, status = pty_output(child)
                    self.assertEqual(status, 0, out)
                    start = out.rfind("\n", 0, out.index("准备中")) + 1
                    end = out.rfind("\n", 0, out.index("训练完成"))
                    live = out[start:end]
                    segments = [s for s in screen_segments(live) if s.strip()]
                    bars = [s for s in segments if "/400" in s and "val" not in s]
                    self.assertGreater(len(bars), 3, live)
                    # The bar keeps its count and loss at every width, and its speed where there is room.
                    self.assertTrue(all(re.search(r"\d+/400  loss \d", ANSI.sub("", b)) for b in bars[1:]), bars)
                    if cols == 120:
                        self.assertIn("tok/s", bars[-1])
                    wide = [s for s in segments if width(s) > cols - 1]
                    self.assertEqual(wide, [], f"{cols} columns")


if __name__ == "__main__":
    unittest.main()
