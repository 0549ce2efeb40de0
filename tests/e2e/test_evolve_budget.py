#!/usr/bin/python3
# evolve --budget: a budgeted search stopped with Q and resumed ends with the
# same files as one that never stopped; the files follow the verdict and the
# genome file's recipe is what train --genome then trains with; wrong budgets
# and options that the budget decides are refused.
import glob
import json
import os
import re
import unittest

from harness import Workdir, pty_output

ARGS = ["evolve", "--data", "toy", "--budget", "8200steps", "--cpu", "--d-model", "32", "--seq", "16"]
RESULT = re.compile(r"^  (冠军模型|默认架构模型|架构) +已保存 (\S+)", re.M)


def final_files(w, stdout):
    """{label: (name without its stamp, bytes)} of the files the report names."""
    files = {}
    for label, path in RESULT.findall(stdout):
        with open(os.path.join(w.path, path), "rb") as f:
            files[label] = (re.sub(r"-\d{8}-\d{6}(-\d+)?", "", path), f.read())
    assert "架构" in files and len(files) == 2, stdout
    return files


def journal(w):
    found = glob.glob(os.path.join(w.path, "models", "journals", "quorridge-journal-*.json"))
    return os.path.relpath(found[0], w.path) if len(found) == 1 else None


class BudgetSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Workdir() as w:
            r = w.run([*ARGS, "--log", "m.jsonl"])
            assert r.status == 0, r
            cls.stdout = r.stdout
            cls.expected = final_files(w, r.stdout)
            with open(os.path.join(w.path, "m.jsonl"), encoding="utf-8") as f:
                cls.record = [json.loads(line) for line in f]
            cls.plot = w.run(["plot", "m.jsonl"])

    def test_report_names_the_verdict_and_the_next_step_that_follows_it(self):
        out = self.stdout
        self.assertRegex(out, r"  轮次       27 个 × \S+ 步 → 9 个 × \S+ 步 → 3 个 × \S+ 步；决赛 2 个候选 \+ 默认架构 × 3 个种子")
        for k in (1, 2, 3):
            self.assertIn(f"  决赛 种子 {k}/3 │", out)
        verdict = re.search(r"^  结论       (.*)$", out, re.M).group(1)
        if "冠军模型" in self.expected:
            self.assertRegex(verdict, r"^冠军比默认架构低 \d+\.\d{3} ± \d+\.\d{3} nats（3 个种子）")
            self.assertRegex(out, r"下一步：  quorridge train --genome models/quorridge-genome-\S+ --data toy --time 10m")
        else:
            self.assertRegex(verdict, r"^(没有候选在噪声之外胜过默认架构|冠军比默认架构高).*请继续用默认架构$")
            self.assertIn("下一步：  quorridge train --data toy --recipe fast --time 10m   （默认架构）", out)

    def test_record_holds_the_stages_and_the_verdict_and_plot_reads_it(self):
        types = [r["type"] for r in self.record]
        self.assertEqual(types[:2], ["run", "budget"])
        self.assertEqual(types.count("rung"), 3)
        self.assertEqual(types.count("generation"), 3 + 3)  # the rungs and the final seeds
        self.assertEqual(types.count("individual"), 27 + 9 + 3 + 3 * 3)
        self.assertEqual(types[-2:], ["verdict", "summary"])
        verdict = self.record[-2]
        self.assertIn(verdict["verdict"], ("beats", "ties", "loses"))
        self.assertEqual(len(verdict["champion_losses"]), 3)
        self.assertEqual(len(verdict["default_losses"]), 3)
        shares = [r["share"] for r in self.record if r["type"] == "rung"]
        self.assertAlmostEqual(sum(shares), 0.5, places=3)  # the final takes the other half
        self.assertEqual(self.plot.status, 0, self.plot)

    def test_stopped_with_q_and_resumed_ends_with_the_same_files(self):
        with Workdir() as w:
            child = w.spawn_pty(ARGS, timeout=300)
            child.expect("第 1 轮")
            child.send("q")
            child.expect("  ↳ 收到停止：完成的轮次已记在日志里，可接着跑")
            out, status = pty_output(child)
            self.assertEqual(status, 0, out)
            self.assertNotIn("结论", out)
            path = journal(w)
            self.assertIn(f"  续跑       quorridge evolve --resume {path}\n", out)
            # The budget is the journal's: it cannot be given again.
            r = w.run(["evolve", "--resume", path, "--budget", "1m"])
            self.assertEqual((r.status, r.stdout), (1, ""))
            self.assertEqual(r.stderr, "evolve: --resume 接着跑日志里的搜索，预算取自日志，不能再给 --budget（日志中为 8200steps）\n")
            r = w.run(["evolve", "--resume", path])
            self.assertEqual(r.status, 0, r)
            self.assertRegex(r.stdout, rf"  续跑       已完成 \d 轮、决赛 \d 个种子 · 日志 {re.escape(path)}\n")
            self.assertEqual(final_files(w, r.stdout), self.expected)
            again = w.run(["evolve", "--resume", path])
            self.assertEqual(again.status, 0, again)
            self.assertIn("记录的按预算搜索已跑完（决赛 3 个种子），没有要续跑的轮次\n", again.stdout)

    def test_train_genome_follows_the_recipe_in_the_file(self):
        with Workdir() as w:
            name, text = self.expected["架构"]
            with open(os.path.join(w.path, "g.json"), "wb") as f:
                f.write(text)
            recipe = json.loads(text)["recipe"]
            self.assertEqual(recipe["seq"], 16)
            r = w.run(["train", "--genome", "g.json", "--data", "toy", "--steps", "3"])
            self.assertEqual(r.status, 0, r)
            self.assertIn(f"  配方       取自 genome 文件：{recipe['optim']} · lr {recipe['lr']} · batch {recipe['batch']} · "
                          "seq 16（命令行给出的选项优先）\n", r.stdout)
            self.assertEqual("  优化器     AdamW" in r.stdout, recipe["optim"] == "adamw")
            self.assertIn(f"批大小 {recipe['batch']}  |  学习率 {recipe['lr']} ", r.stdout)


class BudgetOptions(unittest.TestCase):
    def test_refusals(self):
        rows = [
            (["--budget", "10x"], "--budget 需要时长（如 90s、10m、1h）或默认架构的步数（如 5000steps），收到 '10x'"),
            (["--budget", "0steps"], "--budget 需要时长（如 90s、10m、1h）或默认架构的步数（如 5000steps），收到 '0steps'"),
            (["--budget", "5m", "--pop", "4"],
             "--budget 按算力预算搜索，候选数、轮数和每个候选的步数都由预算决定，不能同时给 --pop"),
        ]
        for extra, message in rows:
            with self.subTest(extra=extra), Workdir() as w:
                r = w.run(["evolve", "--data", "toy", *extra])
                self.assertEqual((r.status, r.stdout), (1, ""), r)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(w.path, "models")))


if __name__ == "__main__":
    unittest.main()
