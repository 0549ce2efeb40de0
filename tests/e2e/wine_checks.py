#!/usr/bin/python3
# Checks of the Windows program (quorridge.exe under wine): the same bits as
# the Linux program, file names with Chinese characters and spaces, the atomic
# writer, and the opener with a hostile folder name. QUORRIDGE_BIN runs the
# .exe; QUORRIDGE_LINUX_BIN, when given, is the Linux program to compare with.
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

LINUX_BIN = os.environ.get("QUORRIDGE_LINUX_BIN", "")


def run_linux(w, args):
    saved = harness.BIN
    harness.BIN = LINUX_BIN
    try:
        return w.run(args)
    finally:
        harness.BIN = saved


def weights_and_loss(path):
    """The checkpoint without what names the place or time it was made."""
    with open(path, encoding="utf-8") as f:
        ck = json.load(f)
    for key in ("created", "created_at", "timestamp", "note", "path"):
        ck.pop(key, None)
    return ck


# The figures of a run that depend on the machine's speed: steps and tokens
# per second, the time taken and the share of it spent validating.
SPEED = re.compile(r"[\d.,]+(?= 步/s| tok/s)|(?<=用时       )[\d.]+s（验证占 \d+%）"
                   r"|[\d.]+ GFLOP/s（本机乘加峰值的 \d+%）")


def without_speeds(text):
    return SPEED.sub("#", text)


@unittest.skipUnless(LINUX_BIN and os.path.exists(LINUX_BIN), "no Linux program to compare with")
class SameBits(unittest.TestCase):
    def test_demo_prints_the_same_run(self):
        with harness.Workdir() as w:
            win = w.run(["demo"])
            lin = run_linux(w, ["demo"])
        self.assertEqual(win.status, 0, win)
        self.assertEqual((win.stdout, win.stderr), (lin.stdout, lin.stderr))

    def test_train_writes_the_same_checkpoint_on_every_instruction_set(self):
        for isa in ("generic", "avx2", ""):
            with self.subTest(isa=isa or "best"), harness.Workdir() as w:
                env = harness.make_env(QUORRIDGE_ISA=isa or None)
                args = ["train", "--data", "toy", "--steps", "20", "--seed", "1", "--out"]
                win = w.run(args + ["win.json"], env=env)
                saved, harness.BIN = harness.BIN, LINUX_BIN
                try:
                    lin = w.run(args + ["lin.json"], env=env)
                finally:
                    harness.BIN = saved
                self.assertEqual(win.status, 0, win)
                self.assertEqual(lin.status, 0, lin)
                self.assertEqual(weights_and_loss(os.path.join(w.path, "win.json")),
                                 weights_and_loss(os.path.join(w.path, "lin.json")))
                self.assertEqual(without_speeds(win.stdout.replace("win.json", "lin.json")), without_speeds(lin.stdout))

    def test_long_windows_and_a_long_sample_give_the_same_bits(self):
        # Rotary tables of 160 positions and a learning-rate schedule of 37 steps
        # take sines and cosines of angles where the two systems' own runtimes
        # disagree in the last bit; a seeded sample after a prompt of 280
        # characters runs the decoding tables past position 280.
        with harness.Workdir() as w:
            args = ["train", "--data", "toy", "--steps", "37", "--seq", "160", "--batch", "2", "--seed", "5", "--out"]
            win = w.run(args + ["win.json"])
            lin = run_linux(w, args + ["lin.json"])
            self.assertEqual(win.status, 0, win)
            self.assertEqual(lin.status, 0, lin)
            self.assertEqual(weights_and_loss(os.path.join(w.path, "win.json")),
                             weights_and_loss(os.path.join(w.path, "lin.json")))
            prompt = ("thetdoa1h 12h 1b2ee12n2eeeeeldyyaw" * 9)[:280]
            sample = ["sample", "--model", "lin.json", "--prompt", prompt, "--tokens", "300", "--seed", "7"]
            win = w.run(sample)
            lin = run_linux(w, sample)
            self.assertEqual(win.status, 0, win)
            self.assertEqual(without_speeds(win.stdout), without_speeds(lin.stdout))

    def test_short_evolve_gives_the_same_search_and_files(self):
        args = ["evolve", "--data", "toy", "--pop", "4", "--gens", "2", "--elite", "1", "--steps", "12"]
        # Everything the search printed but the times and the names' stamps.
        search = lambda s: [re.sub(r"-\d{8}-\d{6}(-\d+)?|  [\dhms.]+$", "", l) for l in s.splitlines()
                            if "代 │ 最优" in l or "冠军" in l or "噪声底" in l or "评估次数" in l]
        runs = []
        for runner in (lambda w: w.run(args), lambda w: run_linux(w, args)):
            with harness.Workdir() as w:
                r = runner(w)
                self.assertEqual(r.status, 0, r)
                files = {}
                for name in os.listdir(os.path.join(w.path, "models")):
                    if not name.endswith(".json"):
                        continue  # the journals' folder
                    kind = "genome" if "-genome-" in name else "champion" if "-champion-" in name else name
                    with open(os.path.join(w.path, "models", name), encoding="utf-8") as f:
                        files[kind] = weights_and_loss(f.name) if kind == "champion" else f.read()
                runs.append((search(r.stdout), files))
        self.assertEqual(sorted(runs[0][1]), ["champion", "genome"])
        self.assertEqual(runs[0], runs[1])

    def test_a_checkpoint_loads_on_the_other_system(self):
        with harness.Workdir() as w:
            args = ["train", "--data", "toy", "--steps", "5", "--seed", "3", "--out"]
            self.assertEqual(w.run(args + ["from-win.json"]).status, 0)
            self.assertEqual(run_linux(w, args + ["from-lin.json"]).status, 0)
            for name in ("from-win.json", "from-lin.json"):
                win = w.run(["inspect", "--model", name])
                lin = run_linux(w, ["inspect", "--model", name])
                self.assertEqual(win.status, 0, win)
                self.assertEqual((win.stdout, win.stderr), (lin.stdout, lin.stderr))


class Files(unittest.TestCase):
    def test_chinese_names_with_spaces_in_data_and_models(self):
        with harness.Workdir() as w:
            src = os.path.join(harness.REPO_DATA, "tang-poems")
            dst = os.path.join(w.path, "data", "唐 诗 集")
            os.makedirs(dst)
            for name in os.listdir(src):
                shutil.copy(os.path.join(src, name), os.path.join(dst, "全 " + name))
            listed = w.run(["datasets"])
            self.assertEqual(listed.status, 0, listed)
            self.assertIn("唐 诗 集", listed.stdout)
            out = os.path.join("models", "模型 一.json")
            r = w.run(["train", "--data", "唐 诗 集", "--steps", "3", "--out", out])
            self.assertEqual(r.status, 0, r)
            self.assertTrue(os.path.isfile(os.path.join(w.path, out)))
            models = w.run(["models"])
            self.assertEqual(models.status, 0, models)
            self.assertIn("模型 一", models.stdout)
            info = w.run(["inspect", "--model", out])
            self.assertEqual(info.status, 0, info)
            self.assertIn("唐 诗 集", info.stdout)

    def test_atomic_writer_replaces_a_checkpoint_and_leaves_no_temporary_file(self):
        with harness.Workdir() as w:
            args = ["train", "--data", "toy", "--steps", "3", "--out", "c.json"]
            self.assertEqual(w.run(args + ["--seed", "1"]).status, 0)
            with open(os.path.join(w.path, "c.json"), "rb") as f:
                first = f.read()
            r = w.run(args + ["--seed", "2"])
            self.assertEqual(r.status, 0, r)
            with open(os.path.join(w.path, "c.json"), "rb") as f:
                second = f.read()
            self.assertNotEqual(first, second)
            json.loads(second)
            self.assertEqual([n for n in os.listdir(w.path) if n.endswith(".tmp")], [])


class Opener(unittest.TestCase):
    def test_hostile_folder_name_opens_one_file_and_runs_nothing(self):
        # Under a command interpreter "&" would start a second command (here:
        # make a folder "ran") and "%PATH%" would be expanded; the shell API
        # takes the whole path as the name of one file. Whether a viewer is
        # associated with JPEG files depends on the machine: without one the
        # failure is reported, and still nothing else runs.
        with harness.Workdir() as w:
            hostile = os.path.join(w.path, "a & mkdir ran & b ^ %PATH%")
            os.makedirs(os.path.join(hostile, "icon"))
            with open(os.path.join(hostile, "icon", "gratuity.jpg"), "wb") as f:
                f.write(b"\xff\xd8\xff\xd9")
            # The first window a fresh wine prefix opens starts its desktop
            # process, which keeps the output pipes of the program that started
            # it; output to files ends with the program itself.
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                p = subprocess.run([harness.BIN, "thanks", "--open"], cwd=hostile, env=harness.make_env(),
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=120)
                err.seek(0)
                stderr = err.read().decode("utf-8", "replace")
            self.assertNotIn("could not open working directory", stderr)
            if p.returncode != 0:
                self.assertIn("打开图片失败", stderr)
            for root, dirs, _ in os.walk(w.path):
                self.assertNotIn("ran", dirs, root)


if __name__ == "__main__":
    unittest.main()
