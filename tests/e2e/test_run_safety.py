#!/usr/bin/python3
# Runs that must not lose their work or report a failure as success: stray
# words and plainly wrong values refused before anything runs, Ctrl-C saving
# and stopping a run (a second one ending it at once), outputs that cannot be
# written found before the work and rescued to the temporary folder when the
# final write still fails, and evolve reporting every file it did not write.
import glob
import os
import signal
import subprocess
import time
import unittest

import harness

TRAIN_LONG = ["train", "--data", "toy", "--cpu", "--steps", "1000000", "--eval-every", "1000000"]
EVOLVE_LONG = ["evolve", "--data", "toy", "--cpu", "--pop", "2", "--elite", "0", "--gens", "100000", "--steps", "2"]


def start(w, args, env=None):
    return subprocess.Popen([harness.BIN, *args], cwd=w.path, env=env or harness.make_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def wait_for_file(w, pattern, seconds=60):
    """The first file matching the pattern under the working directory, waiting for it."""
    end = time.time() + seconds
    while time.time() < end:
        found = sorted(glob.glob(os.path.join(w.path, pattern)))
        if found:
            return found[0]
        time.sleep(0.05)
    raise AssertionError(f"no {pattern} after {seconds} s")


def signal_masks(pid):
    """{thread id: (pending, blocked)} signal masks of each thread of a process."""
    masks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        except OSError:
            continue
        masks[tid] = (int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16), int(fields["SigBlk"], 16))
    return masks


def signal_and_wait_until_handled(p, sig, seconds=60):
    """Sends sig and returns once its handler has run: the signal is pending
    in no thread and every thread has its mask of before again (a handler
    blocks the signal while it runs). A second signal sent before that would
    merge with the first."""
    bit = 1 << (sig - 1)
    before = {tid: blocked for tid, (_, blocked) in signal_masks(p.pid).items()}
    p.send_signal(sig)
    end = time.monotonic() + seconds
    while time.monotonic() < end and p.poll() is None:
        masks = signal_masks(p.pid)
        if all(not pending & bit and blocked == before.get(tid, blocked) for tid, (pending, blocked) in masks.items()):
            return
        time.sleep(0.001)
    raise AssertionError(f"signal {sig} not handled within {seconds} s")


def finish(p, timeout=120):
    out, err = p.communicate(timeout=timeout)
    return harness.Result(out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), p.returncode)


def loads(test, w, path):
    r = w.run(["inspect", "--model", path])
    test.assertEqual(r.status, 0, r)


class RefusedBeforeRunning(unittest.TestCase):
    def test_a_stray_word_names_the_option_to_use(self):
        cases = [
            (["inspect", "g.json"], "inspect: 不接受位置参数 'g.json'；请用 --model g.json 或 --genome g.json\n"),
            (["chat", "m.json"], "chat: 不接受位置参数 'm.json'；请用 --model m.json\n"),
            (["sample", "春眠不觉晓"], "sample: 不接受位置参数 '春眠不觉晓'；请用 --prompt 春眠不觉晓 或 --model 春眠不觉晓\n"),
            (["sample", "--tokens", "5", "hello world"],
             "sample: 不接受位置参数 'hello world'；请用 --prompt 'hello world' 或 --model 'hello world'\n"),
            (["train", "--cpu", "toy"], "train: 不接受位置参数 'toy'；请用 --data toy、--model toy 或 --genome toy\n"),
            (["models", "old"], "models: 不接受位置参数 'old'；请用 --dir old\n"),
            (["thanks", "now"], "thanks: 不接受位置参数 'now'；quorridge --help 可查看全部参数\n"),
            (["datasets", "toy"], "datasets: 不接受位置参数 'toy'；quorridge --help 可查看全部参数\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args), harness.Workdir() as w:
                # A checkpoint and a genome are present, so that silently using
                # the newest file instead of the word would show up as output.
                os.makedirs(os.path.join(w.path, "models"))
                r = w.run(["train", "--data", "toy", "--cpu", "--steps", "1"])
                self.assertEqual(r.status, 0, r)
                r = w.run(args)
                self.assertEqual((r.status, r.stderr, r.stdout), (1, stderr, ""), r)

    def test_values_that_cannot_mean_anything(self):
        cases = [
            (["train", "--data", "toy", "--lr", "-1"], "错误 --lr 不能为负数，收到 '-1'\n"),
            (["train", "--data", "toy", "--batch", "0"], "错误 --batch 至少为 1，收到 0\n"),
            (["train", "--data", "toy", "--steps=0"], "错误 --steps 至少为 1，收到 0\n"),
            (["evolve", "--data", "toy", "--lr", "-0.5"], "错误 --lr 不能为负数，收到 '-0.5'\n"),
            (["evolve", "--data", "toy", "--lr", "1e400"], "错误 --lr 必须是有限的数，收到 '1e400'\n"),
            (["evolve", "--data", "toy", "--steps", "0"], "错误 --steps 至少为 1，收到 0\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args), harness.Workdir() as w:
                r = w.run(args)
                self.assertEqual((r.status, r.stderr, r.stdout), (1, stderr, ""), r)
                self.assertFalse(os.path.exists(os.path.join(w.path, "models")))

    def test_the_menu_refuses_a_zero_count_and_says_which_value_it_uses(self):
        with harness.Workdir() as w:
            # Train from the menu: dataset toy, no checkpoint or genome, 0 steps,
            # then the defaults, except a batch of 0 and the CPU.
            answers = "2\ntoy\n\n\n0\n\n\n\n\n0\n\n\nn\n0\n"
            r = w.run([], stdin=answers.encode())
            self.assertEqual(r.status, 0, r)
            self.assertIn("  (至少为 1，按默认 300 处理)\n", r.stdout)
            self.assertIn("  (至少为 1，按默认 16 处理)\n", r.stdout)
            self.assertIn("300 步  |  批大小 16  |", r.stdout)


class UnwritableOutput(unittest.TestCase):
    def test_found_before_the_first_step(self):
        def models_is_a_file(w):
            with open(os.path.join(w.path, "models"), "w") as f:
                f.write("not a folder")

        def models_read_only(w):
            os.makedirs(os.path.join(w.path, "models"))
            os.chmod(os.path.join(w.path, "models"), 0o500)

        cases = [
            ("models is a file", [], models_is_a_file,
             r"^train: 输出 models/quorridge-trained-toy-\S+\.json 无法写入（create dir models: .+），未开始训练\n$"),
            ("out is a folder", ["--out", "models/"], None,
             r"^train: 输出 models/ 是一个文件夹，需要的是文件路径（例如 models/model\.json），未开始训练\n$"),
            ("out is a folder without slash", ["--out", "."], None,
             r"^train: 输出 \. 是一个文件夹，需要的是文件路径（例如 \./model\.json），未开始训练\n$"),
            # A device or a FIFO is never replaced by a regular file.
            ("out is a FIFO", ["--out", "fifo"], lambda w: os.mkfifo(os.path.join(w.path, "fifo")),
             r"^train: 输出 fifo 无法写入（write fifo: is not a regular file \(a device, FIFO or socket\)），未开始训练\n$"),
            ("out is a device", ["--out", "/dev/null"], None,
             r"^train: 输出 /dev/null 无法写入（write /dev/null: is not a regular file \(a device, FIFO or socket\)），"
             r"未开始训练\n$"),
        ]
        # Permissions do not stop the superuser, so the read-only folder only
        # shows the fault for other users.
        if os.geteuid() != 0:
            cases.append(("models read-only", [], models_read_only,
                          r"^train: 输出 models/\S+ 无法写入（write models/\S+: Permission denied），未开始训练\n$"))
        for name, args, setup, stderr in cases:
            with self.subTest(name), harness.Workdir() as w:
                if setup:
                    setup(w)
                r = w.run(["train", "--data", "toy", "--cpu", "--steps", "3", *args])
                self.assertEqual(r.status, 1, r)
                self.assertRegex(r.stderr, stderr)
                self.assertNotIn("计划", r.stdout)
                if os.path.isdir(os.path.join(w.path, "models")):
                    os.chmod(os.path.join(w.path, "models"), 0o700)

        with harness.Workdir() as w:
            models_is_a_file(w)
            r = w.run(["evolve", "--data", "toy", "--cpu", "--pop", "2", "--elite", "0", "--gens", "1", "--steps", "1"])
            self.assertEqual(r.status, 1, r)
            self.assertRegex(r.stderr, r"^错误 输出 models/champion\.json 无法写入（create dir models: .+），未开始进化\n$")
            self.assertNotIn("第  0代", r.stdout)

    def test_a_final_write_that_still_fails_rescues_the_weights_to_the_temporary_folder(self):
        with harness.Workdir() as w:
            tmp = os.path.join(w.path, "tmp")
            os.makedirs(tmp)
            p = start(w, [*TRAIN_LONG, "--out", "models/x.json", "--save-every", "20"], harness.make_env(TMPDIR=tmp))
            wait_for_file(w, "models/quorridge-snapshot-*.json")
            # The output name is taken by a folder after the check, then the run is stopped.
            os.mkdir(os.path.join(w.path, "models", "x.json"))
            p.send_signal(signal.SIGINT)
            r = finish(p)
            self.assertEqual(r.status, 1, r)
            rescued = glob.glob(os.path.join(tmp, "quorridge", "rescued-*-x.json"))
            self.assertEqual(len(rescued), 1, r)
            self.assertRegex(r.stderr.splitlines()[-1], r"^train: write models/x\.json: .+；权重已改存到 " + rescued[0] + "$")
            loads(self, w, rescued[0])


class CtrlC(unittest.TestCase):
    def test_without_a_terminal_it_saves_and_stops_and_a_second_one_ends_at_once(self):
        with harness.Workdir() as w:
            p = start(w, [*TRAIN_LONG, "--save-every", "20"])
            wait_for_file(w, "models/quorridge-snapshot-*.json")
            p.send_signal(signal.SIGINT)
            r = finish(p)
            self.assertEqual(r.status, 0, r)
            self.assertIn("训练中断", r.stdout)
            manual = [l.split()[-1] for l in r.stdout.splitlines() if "已停止并保存当前权重" in l]
            self.assertEqual(len(manual), 1, r.stdout)
            out = [l.split()[-1] for l in r.stdout.splitlines() if l.startswith("  输出 ")][0]
            for path in (manual[0], out):
                loads(self, w, path)

        with harness.Workdir() as w:
            # The second interrupt is sent once the first has been taken (two
            # pending ones would merge into one), and steps are long enough
            # that both land within one of them.
            p = start(w, [*TRAIN_LONG, "--save-every", "1", "--d-model", "128", "--seq", "64", "--batch", "32"])
            wait_for_file(w, "models/quorridge-snapshot-*.json")
            signal_and_wait_until_handled(p, signal.SIGINT)
            p.send_signal(signal.SIGINT)
            r = finish(p)
            self.assertEqual(r.status, -signal.SIGINT, r)
            self.assertNotIn("训练中断", r.stdout)

    def test_on_a_terminal_it_saves_and_stops(self):
        with harness.Workdir() as w:
            child = w.spawn_pty(TRAIN_LONG, timeout=120)
            child.expect(r"  输出       (\S+)")
            out = child.match.group(1)
            child.expect(r"\d+/1000000  loss")
            child.sendintr()
            child.expect(r"已停止并保存当前权重 (\S+)")
            manual = child.match.group(1)
            child.expect("训练中断")
            _, status = harness.pty_output(child)
            self.assertEqual(status, 0)
            for path in (manual, out):
                loads(self, w, path)

    def test_evolve_stops_after_the_generation_and_writes_its_results(self):
        with harness.Workdir() as w:
            p = start(w, EVOLVE_LONG)
            wait_for_file(w, "models/quorridge-champion-*.json")
            p.send_signal(signal.SIGINT)
            r = finish(p)
            self.assertEqual(r.status, 0, r)
            self.assertIn("  ↳ 收到停止，将在本代结束后写出结果\n", r.stdout)
            champion = [l.split()[2] for l in r.stdout.splitlines() if l.startswith("  冠军模型 ")]
            self.assertEqual(len(champion), 1, r.stdout)
            loads(self, w, champion[0])
            self.assertEqual(len(glob.glob(os.path.join(w.path, "models", "quorridge-genome-*.json"))), 1)


class EvolveReportsWhatWasNotWritten(unittest.TestCase):
    def test_a_failed_champion_or_genome_write_exits_one(self):
        def champion_path_taken(w):
            os.mkdir(os.path.join(w.path, "champ.json"))

        def models_replaced_by_a_file(w):
            os.rename(os.path.join(w.path, "models"), os.path.join(w.path, "models.old"))
            with open(os.path.join(w.path, "models"), "w") as f:
                f.write("not a folder")

        cases = [
            (champion_path_taken, "冠军权重未写出到 champ.json，已改存到 "),
            (models_replaced_by_a_file, "冠军架构（genome）未写出: create dir models: "),
        ]
        for spoil, said in cases:
            with self.subTest(spoil.__name__), harness.Workdir() as w:
                tmp = os.path.join(w.path, "tmp")
                os.makedirs(tmp)
                p = start(w, [*EVOLVE_LONG, "--out", "champ.json"], harness.make_env(TMPDIR=tmp))
                wait_for_file(w, "models/quorridge-champion-*.json")
                spoil(w)
                p.send_signal(signal.SIGINT)
                r = finish(p)
                self.assertEqual(r.status, 1, r)
                self.assertIn(said, r.stderr)
                if spoil is champion_path_taken:
                    rescued = glob.glob(os.path.join(tmp, "quorridge", "rescued-*-champ.json"))
                    self.assertEqual(len(rescued), 1, r)
                    loads(self, w, rescued[0])
                else:
                    loads(self, w, "champ.json")


if __name__ == "__main__":
    unittest.main()
