#!/usr/bin/python3
# evolve --mpi under mpirun: the search gives the same screen and the same files
# as the single-process search for 1, 2 and 3 ranks; a helper rank killed or
# stopped in the middle of a generation never hangs the job; the --mpi options
# are checked. Every run is bounded by a timeout.
import os
import re
import signal
import subprocess
import time
import unittest

from harness import BIN, Workdir, make_env

MPIEXEC = os.environ.get("MPIEXEC") or "mpirun"
# The built-in demo's settings, and a small run on the Tang poems of tests/data.
DEMO = ["--data", "toy", "--pop", "8", "--gens", "4", "--elite", "2", "--steps", "20", "--seed", "7",
        "--lr", "0.08", "--lambda", "0.00001"]
TANG = ["--data", "tang-poems", "--pop", "6", "--gens", "2", "--elite", "2", "--steps", "15", "--seq", "24"]
# Long enough generations (a few seconds) to be interrupted in the middle.
LONG = ["--data", "toy", "--pop", "6", "--gens", "3", "--elite", "2", "--steps", "300", "--seed", "7"]
STAMP = re.compile(r"\d{8}-\d{6}")
RANKS_LINE = re.compile(r"^  进程 .*\n", re.M)
# mpirun gives its ranks a terminal, so rank 0 draws the live bar of each
# generation; it and the times at the ends of lines are left out of comparisons.
LIVE_BAR = re.compile(r"  [█░#.][^\n\r]*\r *\r")
LINE_TIME = re.compile(r"  [\dhms.]+$", re.M)


def mpirun(ranks, recovery=False):
    cmd = [MPIEXEC, "--oversubscribe", "-n", str(ranks)]
    if recovery:
        cmd.append("--enable-recovery")
    return cmd


def ranks_env():
    # One worker per rank keeps several ranks on two cores from crowding each other.
    return make_env(QUORRIDGE_THREADS="1", OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")


def model_files(workdir):
    """{kind: bytes} of the champion and genome files left in models/ (one of each)."""
    folder = os.path.join(workdir.path, "models")
    found = {}
    for name in sorted(os.listdir(folder)):
        # models/journals/ holds the search journal, which is not a model file.
        if not name.endswith(".json") or not os.path.isfile(os.path.join(folder, name)):
            continue
        kind = name.split("-")[1]
        assert kind not in found, f"two {kind} files: {os.listdir(folder)}"
        with open(os.path.join(folder, name), "rb") as f:
            found[kind] = f.read()
    return found


def comparable(stdout):
    """The screen without time stamps and without the line naming the ranks."""
    return STAMP.sub("STAMP", LINE_TIME.sub("", LIVE_BAR.sub("", RANKS_LINE.sub("", stdout))))


def run_here(workdir, cmd, timeout=300):
    p = subprocess.run(cmd, cwd=workdir.path, env=ranks_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def rank_pids(mpirun_pid):
    """{rank: pid} of the processes mpirun started."""
    ranks = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent != mpirun_pid:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                for var in f.read().split(b"\0"):
                    if var.startswith(b"OMPI_COMM_WORLD_RANK="):
                        ranks[int(var.split(b"=", 1)[1])] = int(entry)
        except (OSError, ValueError, IndexError):
            continue
    return ranks


def ended(pid):
    """Whether the process has exited (gone, or a zombie its parent has not reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def run_and_signal(workdir, cmd, rank, sig, timeout=240):
    """Starts cmd, and once generation 0 is on the screen (generation 1 is then
    being scored) sends sig to the given rank. Returns (status, stdout, stderr)."""
    p = subprocess.Popen(cmd, cwd=workdir.path, env=ranks_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    head = b""
    try:
        while b"\xe4\xbb\xa3 \xe2\x94\x82" not in head:  # "代 │" of the first generation line
            line = p.stdout.readline()
            if not line:
                break
            head += line
        time.sleep(0.3)
        pids = rank_pids(p.pid)
        if rank in pids:
            os.kill(pids[rank], sig)
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise AssertionError(f"{cmd} did not end within {timeout} s")
    return p.returncode, (head + out).decode(), err.decode()


class SameSearch(unittest.TestCase):
    def test_any_number_of_ranks_gives_the_single_process_search(self):
        for name, args in (("demo", DEMO), ("tang-poems", TANG)):
            with Workdir() as single:
                if name == "tang-poems":
                    single.copy_corpus("tang-poems")
                status, ref_out, _ = run_here(single, [BIN, "evolve", *args])
                self.assertEqual(status, 0)
                ref_files = model_files(single)
                self.assertEqual(set(ref_files), {"champion", "genome"})
                for ranks in (1, 2, 3):
                    with self.subTest(corpus=name, ranks=ranks), Workdir() as w:
                        if name == "tang-poems":
                            w.copy_corpus("tang-poems")
                        status, out, err = run_here(w, [*mpirun(ranks), BIN, "evolve", *args, "--mpi"])
                        self.assertEqual(status, 0, err)
                        self.assertNotIn("失联", err)
                        self.assertIn(f"  进程       MPI {ranks} 个", out)
                        self.assertEqual(comparable(out), comparable(ref_out))
                        self.assertEqual(model_files(w), ref_files)


class SameBudgetedSearch(unittest.TestCase):
    def test_any_number_of_ranks_gives_the_single_process_search(self):
        # A budget in default-architecture steps is the same compute everywhere
        # (enough for 9 candidates on two rungs).
        args = ["--data", "toy", "--budget", "2300steps", "--d-model", "32", "--seq", "16"]
        with Workdir() as single:
            status, ref_out, _ = run_here(single, [BIN, "evolve", *args])
            self.assertEqual(status, 0)
            self.assertIn("  结论       ", ref_out)
            ref_files = model_files(single)
            self.assertEqual(set(ref_files), {"champion", "genome"})
        for ranks in (1, 2, 3):
            with self.subTest(ranks=ranks), Workdir() as w:
                status, out, err = run_here(w, [*mpirun(ranks), BIN, "evolve", *args, "--mpi"])
                self.assertEqual(status, 0, err)
                self.assertNotIn("失联", err)
                self.assertEqual(comparable(out), comparable(ref_out))
                self.assertEqual(model_files(w), ref_files)


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Workdir() as single:
            status, _, _ = run_here(single, [BIN, "evolve", *LONG])
            assert status == 0
            cls.reference = model_files(single)

    def test_helper_killed_or_stopped_mid_generation(self):
        # (ranks, rank, signal, extra options, note on standard error). The
        # other helper scores the lost one's individuals: the same files.
        cases = [
            (3, 2, signal.SIGKILL, [], "第 2 号进程已退出"),
            # A helper that stops answering is dropped after the wait limit,
            # and ended at the close so that the job can finish.
            (3, 1, signal.SIGSTOP, ["--mpi-timeout", "5"], "第 1 号进程仍未退出，已将其结束"),
        ]
        for ranks, rank, sig, extra, note in cases:
            with self.subTest(signal=sig.name), Workdir() as w:
                status, out, err = run_and_signal(w, [*mpirun(ranks, recovery=True), BIN, "evolve", *LONG, "--mpi", *extra],
                                                  rank, sig)
                # (mpirun --enable-recovery ends with status 0 whatever the ranks return.)
                self.assertIn(note, err)
                self.assertEqual(model_files(w), self.reference)

    def test_last_helper_killed_ends_with_the_champion_saved(self):
        with Workdir() as w:
            status, out, err = run_and_signal(w, [*mpirun(2, recovery=True), BIN, "evolve", *LONG, "--mpi"], 1, signal.SIGKILL)
            self.assertIn("其余进程都已失联，本代余下的", err)
            self.assertIn("  ↳ 其余 MPI 进程都已失联，停止并写出结果\n", out)
            self.assertIn("  中断 其余 MPI 进程都已失联，下面写出的冠军是已完成代数里的最优\n", out)
            self.assertNotIn("已按 Q 停止", out)
            self.assertNotIn("第  2代", out)
            self.assertEqual(set(model_files(w)), {"champion", "genome"})

    def test_helper_killed_at_start_up_never_hangs(self):
        # A rank that dies while the job starts: MPI's own start-up waits for
        # it, so every rank leaves at the wait limit with a message; once the
        # job has started the helper is dropped and the search gives the same
        # files as the single-process one.
        with Workdir() as single:
            status, _, _ = run_here(single, [BIN, "evolve", *DEMO])
            self.assertEqual(status, 0)
            reference = model_files(single)
        for delay in (0.0, 0.05, 0.2, 0.5, 1.0):
            with self.subTest(delay=delay), Workdir() as w:
                cmd = [*mpirun(3, recovery=True), BIN, "evolve", *DEMO, "--mpi", "--mpi-timeout", "5"]
                p = subprocess.Popen(cmd, cwd=w.path, env=ranks_env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                pids = {}
                deadline = time.monotonic() + 60
                while 2 not in pids and p.poll() is None and time.monotonic() < deadline:
                    pids = rank_pids(p.pid)
                time.sleep(delay)
                try:
                    os.kill(pids[2], signal.SIGKILL)
                except (KeyError, ProcessLookupError):
                    pass
                try:
                    _, err = p.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    # mpirun itself may stay once every rank has ended: when
                    # the rank died while connecting to mpirun's PMIx server
                    # ("PMIX ERROR: UNREACHABLE"), mpirun's main thread waits
                    # for good for the server's thread to forget the rank, and
                    # that thread waits for a lock. What the ranks printed is
                    # then stuck in mpirun; the ranks are what must not hang.
                    running = [r for r, pid in pids.items() if r != 2 and not ended(pid)]
                    p.kill()
                    p.communicate()
                    self.assertEqual(running, [], f"killed at {delay} s, ranks still running after 60 s")
                    continue
                err = err.decode()
                if os.path.isdir(os.path.join(w.path, "models")):
                    self.assertEqual(model_files(w), reference, err)
                else:
                    self.assertIn("evolve: MPI 启动 5 秒内没有完成（有进程在启动时退出了？），退出\n", err)

    def test_without_recovery_the_launcher_ends_the_job(self):
        # mpirun's default answer to a dead rank is to end every rank: the
        # job ends (with a failure) instead of hanging.
        with Workdir() as w:
            status, _, err = run_and_signal(w, [*mpirun(3, recovery=False), BIN, "evolve", *LONG, "--mpi"], 2,
                                            signal.SIGKILL, timeout=60)
            self.assertNotEqual(status, 0, err)


class Options(unittest.TestCase):
    def test_option_errors(self):
        # (launcher, options, start of standard error): only the leader
        # speaks, the helper leaves quietly; mpirun may add its own report.
        cases = [
            (mpirun(2), ["--mpi", "--mpi-timeout", "0"], "错误 --mpi-timeout 需要一个大于 0 的秒数，收到 '0'\n"),
            (mpirun(2), ["--mpi", "--mpi-timeout", "x"], "evolve: --mpi-timeout 需要一个小数，收到 'x'\n"),
            ([], ["--mpi-timeout", "5"], "错误 --mpi-timeout 只用于 --mpi 的分布式进化\n"),
        ]
        for launcher, args, stderr in cases:
            with self.subTest(args=args), Workdir() as w:
                status, out, err = run_here(w, [*launcher, BIN, "evolve", "--data", "toy", *args], timeout=60)
                self.assertNotEqual(status, 0)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(stderr), err)


if __name__ == "__main__":
    unittest.main()
