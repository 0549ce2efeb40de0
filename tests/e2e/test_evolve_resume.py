#!/usr/bin/python3
# evolve's journal and --resume: a search stopped by Q, by SIGTERM or by
# SIGKILL between two generations, then resumed, ends with the same champion
# and genome files (byte for byte, names apart from their time stamps) as a
# search that never stopped; journals that do not fit are refused.
import fcntl
import glob
import json
import os
import re
import signal
import subprocess
import time
import unittest

from harness import Workdir, make_env, pty_output

ARGS = ["evolve", "--data", "toy", "--pop", "4", "--gens", "4", "--elite", "1", "--steps", "300", "--cpu"]
SETTING_REFUSED = "evolve: --resume 接着跑日志里的搜索，设置都取自日志，不能再给 {}（日志中为 {}）\n"


def start(w, args):
    return subprocess.Popen([os.environ["QUORRIDGE_BIN"], *args], cwd=w.path, env=make_env(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(p, timeout=300):
    out, err = p.communicate(timeout=timeout)
    return out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), p.returncode


def journal(w):
    found = glob.glob(os.path.join(w.path, "models", "journals", "quorridge-journal-*.json"))
    return os.path.relpath(found[0], w.path) if len(found) == 1 else None


def wait_for_generations(w, done, seconds=120):
    """Waits until the journal records at least `done` finished generations."""
    end = time.time() + seconds
    while time.time() < end:
        path = journal(w)
        if path:
            with open(os.path.join(w.path, path), encoding="utf-8") as f:
                if json.load(f)["state"]["generations_done"] >= done:
                    return path
        time.sleep(0.02)
    raise AssertionError(f"no journal of {done} generations after {seconds} s")


def final_files(w, stdout):
    """The champion and genome files a report names: (name without stamps, bytes) each."""
    files = []
    for key in ("冠军模型", "架构"):
        m = re.search(rf"^  {key} +已保存 (\S+)", stdout, re.M)
        assert m, stdout
        with open(os.path.join(w.path, m.group(1)), "rb") as f:
            # A stamp may carry the number that made its name unique: the
            # stopped run's genome file stays, and a resumed run that writes
            # its own within the same second takes the next number.
            files.append((re.sub(r"-\d{8}-\d{6}(-\d+)?", "", m.group(1)), f.read()))
    return files


class ResumedSearchMatchesUninterrupted(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Workdir() as w:
            r = w.run(ARGS)
            assert r.status == 0, r
            cls.expected = final_files(w, r.stdout)
            # The end of a search leaves a journal that --resume accepts: it is finished.
            path = journal(w)
            again = w.run(["evolve", "--resume", path])
            assert again.status == 0, again
            cls.finished_stdout = again.stdout
            cls.finished_path = path
            cls.finished_champion = re.search(r"^  冠军模型 +已保存 (\S+)", r.stdout, re.M).group(1)

    def resume_and_compare(self, w, stopped_stdout=None):
        path = journal(w)
        self.assertIsNotNone(path)
        if stopped_stdout is not None:
            self.assertIn(f"  续跑       quorridge evolve --resume {path}\n", stopped_stdout)
        r = w.run(["evolve", "--resume", path])
        self.assertEqual(r.status, 0, r)
        self.assertRegex(r.stdout, rf"  续跑       已完成 (\d) 代，从第 \1 代接着跑 · 日志 {re.escape(path)}\n")
        self.assertEqual(final_files(w, r.stdout), self.expected)
        # One champion file per run, as without the stop.
        self.assertEqual(len(glob.glob(os.path.join(w.path, "models", "quorridge-champion-*.json"))), 1)
        return r

    def test_a_finished_search_has_nothing_to_resume(self):
        self.assertTrue(self.finished_stdout.startswith(
            f"日志 {self.finished_path} 记录的搜索已跑完全部 4 代，没有要续跑的代数\n"
            f"  冠军模型   {self.finished_champion}\n  架构       models/quorridge-genome-toy-"), self.finished_stdout)

    def test_stopped_with_q(self):
        with Workdir() as w:
            child = w.spawn_pty(ARGS, timeout=300)
            child.expect(r"第 +0代")
            child.send("q")
            child.expect("  ↳ 收到停止，将在本代结束后写出结果")
            out, status = pty_output(child)
            self.assertEqual(status, 0, out)
            self.resume_and_compare(w, out)

    def test_stopped_by_sigterm_in_a_middle_generation(self):
        with Workdir() as w:
            p = start(w, ARGS)
            path = wait_for_generations(w, 2)
            # Not while the search it records still runs.
            r = w.run(["evolve", "--resume", path])
            self.assertEqual((r.status, r.stdout, r.stderr),
                             (1, "", f"evolve: 日志 {path} 的搜索还在另一个进程里运行，不能同时续跑\n"))
            p.send_signal(signal.SIGTERM)
            out, err, status = finish(p)
            self.assertEqual(status, 0, err)
            self.assertIn("  ↳ 收到停止，将在本代结束后写出结果\n", out)
            self.resume_and_compare(w, out)

    def test_killed_between_generations(self):
        with Workdir() as w:
            p = start(w, ARGS)
            wait_for_generations(w, 1)
            p.send_signal(signal.SIGKILL)
            finish(p)
            self.resume_and_compare(w)
            # The resumed search finished: its journal says so.
            again = w.run(["evolve", "--resume", journal(w)])
            self.assertEqual(again.status, 0, again)
            self.assertIn("记录的搜索已跑完全部 4 代，没有要续跑的代数\n", again.stdout)


class ResumeRefusals(unittest.TestCase):
    def test_two_resumes_of_one_journal_never_run_together(self):
        with Workdir() as w:
            p = start(w, ARGS)
            path = wait_for_generations(w, 1)
            p.send_signal(signal.SIGKILL)
            finish(p)
            # Started at the same moment: one runs the search, the other says
            # who holds the journal and leaves it alone.
            runs = [start(w, ["evolve", "--resume", path]) for _ in range(2)]
            results = sorted((finish(r) for r in runs), key=lambda r: r[2])
            self.assertEqual([r[2] for r in results], [0, 1], results)
            pid = runs[0].pid if runs[0].returncode == 0 else runs[1].pid
            self.assertIn(results[1][1], (f"evolve: 日志 {path} 的搜索正由进程 {pid} 运行，不能同时续跑\n",
                                          f"evolve: 日志 {path} 的搜索还在另一个进程里运行，不能同时续跑\n"))
            # A lock held by another process (this test) names that process.
            with open(os.path.join(w.path, path + ".lock"), "r+") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                f.write(f"{os.getpid()}\n")
                f.flush()
                r = w.run(["evolve", "--resume", path])
            self.assertEqual((r.status, r.stdout, r.stderr),
                             (1, "", f"evolve: 日志 {path} 的搜索正由进程 {os.getpid()} 运行，不能同时续跑\n"))
            # The id of a holder that was killed is not named as the holder.
            with open(os.path.join(w.path, path + ".lock"), "r+") as f:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                f.write(f"{p.pid}\n")
                f.truncate()
                f.flush()
                r = w.run(["evolve", "--resume", path])
            self.assertEqual((r.status, r.stdout, r.stderr),
                             (1, "", f"evolve: 日志 {path} 的搜索还在另一个进程里运行，不能同时续跑\n"))

    def test_settings_damage_and_a_changed_corpus_are_refused(self):
        with Workdir() as w:
            w.copy_corpus("tang-poems")
            p = start(w, ["evolve", "--data", "tang-poems", "--pop", "2", "--elite", "0", "--gens", "3",
                          "--steps", "100", "--cpu"])
            path = wait_for_generations(w, 1)
            p.send_signal(signal.SIGKILL)
            finish(p)
            with open(os.path.join(w.path, path), "rb") as f:
                original = f.read()

            # Search settings come from the journal; giving one names it.
            for extra, option, value in ((["--pop", "3"], "--pop", "2"), (["--seed=9"], "--seed", "42"),
                                         (["--data", "toy"], "--data", "tang-poems"), (["--cpu"], "--cpu", "开")):
                with self.subTest(extra=extra):
                    r = w.run(["evolve", "--resume", path, *extra])
                    self.assertEqual((r.status, r.stdout, r.stderr), (1, "", SETTING_REFUSED.format(option, value)))

            # A damaged journal is refused whole and left as it was.
            damaged = os.path.join("models", "journals", "damaged.json")
            for name, text in (("truncated", original[: len(original) // 2]),
                               ("edited", original.replace(b'"pop":2', b'"pop":3'))):
                with self.subTest(name):
                    with open(os.path.join(w.path, damaged), "wb") as f:
                        f.write(text)
                    r = w.run(["evolve", "--resume", damaged])
                    self.assertEqual((r.status, r.stdout), (1, ""), r)
                    self.assertTrue(r.stderr.startswith(f"evolve: 日志 {damaged} 不能续跑："), r.stderr)
                    with open(os.path.join(w.path, damaged), "rb") as f:
                        self.assertEqual(f.read(), text)
            r = w.run(["evolve", "--resume", "models/journals/none.json"])
            self.assertEqual(r.status, 1, r)
            self.assertTrue(r.stderr.startswith("evolve: 日志 models/journals/none.json 不能续跑：read "), r.stderr)

            # Another corpus under the same name is another search.
            for name in ("train.jsonl", "valid.jsonl"):
                corpus_file = os.path.join(w.path, "data", "tang-poems", name)
                with open(corpus_file, encoding="utf-8") as f:
                    text = f.read()
                with open(corpus_file, "w", encoding="utf-8") as f:
                    f.write(text.replace("，", "、"))
            r = w.run(["evolve", "--resume", path])
            self.assertEqual(r.status, 1, r)
            self.assertRegex(r.stdout, r"  续跑       已完成 \d 代")
            self.assertRegex(r.stderr, r"错误 语料 'tang-poems' 与日志记录的不同（.+），不能续跑：换了数据就是另一次搜索\n$")
            with open(os.path.join(w.path, path), "rb") as f:
                self.assertEqual(f.read(), original)


if __name__ == "__main__":
    unittest.main()
