#!/usr/bin/python3
# The models folder shared by several runs: runs started in the same second end
# with their own files and never delete what another printed; kill -9 during
# saves leaves only loadable files, and the next run sweeps the temporaries of
# dead processes; a folder without a loadable model says how to train one.
import json
import os
import random
import re
import signal
import subprocess
import time
import unittest

import model_fixtures as mf
from harness import BIN, Workdir, make_env

# Long enough (a few tenths of a second) for runs started together to overlap
# on a loaded machine.
TRAIN = ["train", "--data", "toy", "--seq", "16", "--batch", "4", "--steps", "300", "--eval-every", "100"]
NO_MODEL = ("models/ 中还没有模型，先训练一个：quorridge train --data <数据集> --steps 300"
            "（或用 --model 指定检查点）\n")


def start(w, args):
    return subprocess.Popen([BIN, *args], cwd=w.path, env=make_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finish(p):
    out, err = p.communicate(timeout=600)
    return out.decode(), err.decode(), p.returncode


def rows(stdout, key):
    """The values of the "  key   value" rows, in order."""
    return [m.group(1) for m in re.finditer(rf"^  {key} +(\S+)", stdout, re.M)]


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


class SharedFolder(unittest.TestCase):
    def test_runs_started_together_keep_their_own_files(self):
        # Until two trains planned the same name (usually the first round).
        for _ in range(5):
            with Workdir() as w:
                runs = [start(w, TRAIN + ["--seed", "1"]), start(w, TRAIN + ["--seed", "2"]),
                        start(w, ["evolve", "--data", "toy", "--pop", "3", "--gens", "2", "--elite", "1",
                                  "--steps", "3"])]
                results = [finish(p) for p in runs]
                for out, err, status in results:
                    self.assertEqual(status, 0, (out, err))
                # A run that only started after the other had finished may
                # rightly prune its own worse file: that round did not overlap.
                if any("本次结果不如已有的检查点" in out for out, _, _ in results[:2]):
                    continue
                planned, finals = [], []
                for out, _, _ in results[:2]:
                    outputs = rows(out, "输出")
                    planned.append(outputs[0])
                    finals.append(outputs[-1])
                    # The file the run printed holds its own weights: its own best validation loss.
                    best = rows(out, "最优 val")[0][:6]
                    with open(os.path.join(w.path, outputs[-1])) as f:
                        self.assertEqual(f"{json.load(f)['val_loss']:.4f}", best, outputs[-1])
                    # Nothing a run named afterwards is gone.
                    for kept in rows(out, "保留") + re.findall(r"quorridge chat --model (\S+)", out):
                        self.assertTrue(os.path.exists(os.path.join(w.path, kept)), (kept, out))
                self.assertNotEqual(finals[0], finals[1])
                champion = re.search(r"冠军模型 +已保存 (\S+)", results[2][0]).group(1)
                r = w.run(["inspect", "--model", champion])
                self.assertEqual((r.status, r.stderr), (0, ""), r)
                self.assertEqual([n for n in os.listdir(os.path.join(w.path, "models")) if n.endswith(".tmp")], [])
                if planned[0] == planned[1]:
                    self.assertEqual(sorted(finals), sorted([planned[0], planned[0][:-5] + "-2.json"]))
                    return
        # Rounds that never collided checked nothing: that is no pass.
        self.fail("no round of 5 had two trains plan the same name")

    def test_evolves_started_together_keep_their_own_champion_and_genome(self):
        evolve = ["evolve", "--data", "toy", "--pop", "3", "--gens", "2", "--elite", "1", "--steps", "3"]
        for _ in range(5):
            with Workdir() as w:
                results = [finish(p) for p in [start(w, evolve + ["--seed", "1"]), start(w, evolve + ["--seed", "2"])]]
                champions, genomes = [], []
                for out, err, status in results:
                    self.assertEqual(status, 0, (out, err))
                    champions.append(re.search(r"冠军模型 +已保存 (\S+)", out).group(1))
                    genomes.append(re.search(r"架构 +已保存 (\S+)", out).group(1))
                self.assertNotEqual(champions[0], champions[1])
                self.assertNotEqual(genomes[0], genomes[1])
                for path in champions + genomes:
                    self.assertTrue(os.path.exists(os.path.join(w.path, path)), path)
                for champion in champions:
                    r = w.run(["inspect", "--model", champion])
                    self.assertEqual((r.status, r.stderr), (0, ""), r)
                if champions[0][:-7] == champions[1][:-7] or champions[0].endswith("-2.json") \
                        or champions[1].endswith("-2.json"):
                    return
        # Whether two searches save in the same second depends on the machine's
        # load; rounds that never collided checked nothing, which is reported
        # as a skip (CI lists it with its reason), not as a pass.
        self.skipTest("no round of 5 had the two searches name the same champion (machine too loaded)")

    def test_kill_during_saves_leaves_loadable_files_and_the_next_run_sweeps(self):
        rng = random.Random(18)
        with Workdir() as w:
            saving_train = ["train", "--data", "toy", "--seq", "16", "--batch", "4", "--steps", "100000",
                            "--save-every", "2"]
            # evolve saves its champion whenever it changes.
            saving_evolve = ["evolve", "--data", "toy", "--pop", "4", "--gens", "100000", "--elite", "1",
                             "--steps", "3"]
            folder = os.path.join(w.path, "models")
            for k, args in enumerate([saving_train] * 4 + [saving_evolve] * 2):
                p = start(w, args)
                # The first run is killed only after its first save, so that
                # there is always a file to check whatever the machine's load.
                while k == 0 and p.poll() is None and not any(
                        n.endswith(".json") for n in (os.listdir(folder) if os.path.isdir(folder) else [])):
                    time.sleep(0.02)
                time.sleep(rng.uniform(0.3, 1.5))
                p.send_signal(signal.SIGKILL)
                p.communicate()
            names = sorted(os.listdir(folder))
            snapshots = [n for n in names if n.endswith(".json") and not n.startswith(".")]
            self.assertTrue(snapshots, names)
            for n in snapshots:
                with open(os.path.join(folder, n)) as f:
                    self.assertEqual(json.load(f)["format"], "quorridge-checkpoint-v1", n)
            for n in snapshots[:2] + snapshots[-2:]:
                r = w.run(["inspect", "--model", os.path.join("models", n)])
                self.assertEqual((r.status, r.stderr), (0, ""), r)
            # Whichever runs next sweeps the temporaries of ended processes (the
            # killed runs' and a planted one) and keeps those of this running test.
            live = f"quorridge-trained-toy-x-20250101-000000.json.{os.getpid()}.tmp"
            for args in (["models"], TRAIN):
                stale = f"quorridge-trained-toy-x-20250101-000000.json.{dead_pid()}.tmp"
                for n in (stale, live):
                    with open(os.path.join(folder, n), "w") as f:
                        f.write('{"format":')
                r = w.run(args)
                self.assertEqual(r.status, 0, r)
                left = [n for n in os.listdir(folder) if n.endswith(".tmp")]
                self.assertEqual(left, [live], args)

    def test_a_folder_without_a_loadable_model(self):
        with Workdir() as w:
            for args in (["sample"], ["chat"], ["inspect"]):
                r = w.run(args)
                self.assertEqual((r.status, r.stdout, r.stderr), (1, "", NO_MODEL), args)
            folder = os.path.join(w.path, "models")
            good = "models/quorridge-trained-toy-a-20250101-000000.json"
            mf.write_json(os.path.join(w.path, good), mf.checkpoint(mf.decoder_stack(1, 2, 8), 8, "ab"))
            broken = "models/quorridge-trained-toy-a-20250102-000000.json"
            with open(os.path.join(w.path, good)) as f:
                text = f.read()
            with open(os.path.join(w.path, broken), "w") as f:
                f.write(text[: len(text) // 2])
            # The newest file does not load: it is named and the older one is used.
            r = w.run(["sample", "--tokens", "1"])
            self.assertEqual(r.status, 0, r)
            self.assertTrue(r.stderr.startswith(f"注意 跳过无法载入的 {broken}："), r)
            self.assertEqual(r.stderr.count("\n"), 1, r)
            r = w.run(["inspect"])
            self.assertEqual(r.status, 0, r)
            self.assertIn(f"  文件       {good}\n", r.stdout)
            r = w.run(["models"], env=make_env(QUORRIDGE_WIDTH="200"))
            self.assertRegex(r.stdout, r"quorridge-trained-toy-a-20250102-000000\.json +\d+ K?B +无法载入，默认选择跳过它")
            self.assertIn(f"  载入：  quorridge chat --model {good}\n", r.stdout)
            # Nothing loads: say so, after naming every file.
            os.remove(os.path.join(w.path, good))
            r = w.run(["sample"])
            self.assertEqual(r.status, 1, r)
            self.assertTrue(r.stderr.endswith("models/ 中没有能载入的模型，先训练一个：quorridge train --data <数据集> "
                                              "--steps 300（或用 --model 指定检查点）\n"), r)
            self.assertTrue(os.path.isdir(folder))


if __name__ == "__main__":
    unittest.main()
