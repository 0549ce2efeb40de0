#!/usr/bin/python3
# Kill campaign of evolve --mpi's start-up: runs a three-rank demo search under
# mpirun --enable-recovery many times, kills rank 2 with SIGKILL at a random
# moment of the first seconds, and checks that every process of the job (the
# ranks and mpirun) has ended within the wait limit plus a margin. A run that
# stays is described (process states, kernel stacks, gdb backtraces) before it
# is ended, so that the cause can be read from the log. A rank that stays is
# the program's fault and fails the campaign; mpirun staying alone after all
# its ranks ended is counted apart: it happens inside the launcher (its PMIx
# server) when a rank dies while connecting to it.
#
# Usage: bench/mpi_startup_kills.py <quorridge built with MPI> [kills] [latest kill s] [seed]
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEMO = ["--data", "toy", "--pop", "8", "--gens", "4", "--elite", "2", "--steps", "20", "--seed", "7",
        "--lr", "0.08", "--lambda", "0.00001"]
LIMIT = 5  # --mpi-timeout
MARGIN = 20  # leaving the job may take the finalize limit (10 s) after the wait limit


def children(pid):
    """Every descendant of pid, by walking /proc."""
    parent_of = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent_of[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        kids = [c for c, q in parent_of.items() if q == p]
        found += kids
        todo += kids
    return found


def rank_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for var in f.read().split(b"\0"):
                if var.startswith(b"OMPI_COMM_WORLD_RANK="):
                    return int(var.split(b"=", 1)[1])
    except (OSError, ValueError):
        pass
    return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def describe(pid):
    """State, kernel stack and thread backtraces of a process that stayed."""
    out = [f"--- pid {pid} rank {rank_of(pid)}"]
    for name in ("cmdline", "wchan", "stack"):
        try:
            with open(f"/proc/{pid}/{name}", "rb") as f:
                out.append(f"{name}: " + f.read().replace(b"\0", b" ").decode(errors="replace").strip())
        except OSError as e:
            out.append(f"{name}: {e}")
    if shutil.which("gdb"):
        bt = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt 12"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        out.append(bt.stdout.decode(errors="replace"))
    return "\n".join(out)


def one_run(binary, delay, log):
    work = tempfile.mkdtemp(prefix="mpi-kill-")
    env = dict(os.environ, QUORRIDGE_THREADS="1", NO_COLOR="1", OMPI_ALLOW_RUN_AS_ROOT="1",
               OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    cmd = ["mpirun", "--oversubscribe", "-n", "3", "--enable-recovery", binary, "evolve", *DEMO, "--mpi",
           "--mpi-timeout", str(LIMIT)]
    p = subprocess.Popen(cmd, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         start_new_session=True)
    started = time.monotonic()
    target = None
    while target is None and p.poll() is None and time.monotonic() - started < 30:
        target = next((c for c in children(p.pid) if rank_of(c) == 2), None)
    time.sleep(delay)
    if target is not None:
        try:
            os.kill(target, signal.SIGKILL)
        except ProcessLookupError:
            pass
    killed_at = time.monotonic()
    members = [c for c in children(p.pid) if c != target]
    outcome = "ended"
    try:
        _, err = p.communicate(timeout=LIMIT + MARGIN)
    except subprocess.TimeoutExpired:
        stayed = [c for c in [p.pid, *children(p.pid)] if alive(c)]
        ranks = [c for c in stayed if rank_of(c) is not None]
        outcome = ("RANK STAYED " if ranks else "LAUNCHER STAYED ") + " ".join(
            f"{c}(rank {rank_of(c)})" for c in stayed)
        log.write(f"\n=== delay {delay:.3f} s: {outcome}\n")
        for c in stayed:
            log.write(describe(c) + "\n")
        os.killpg(p.pid, signal.SIGKILL)
        _, err = p.communicate()
    took = time.monotonic() - killed_at
    ranks_left = [c for c in members if alive(c)]
    wrote = os.path.isdir(os.path.join(work, "models"))
    shutil.rmtree(work, ignore_errors=True)
    return outcome, took, wrote, p.returncode, ranks_left, err.decode(errors="replace")


def main():
    binary = os.path.abspath(sys.argv[1])
    kills = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    latest = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    hung = launcher = 0
    slowest = 0.0
    with open("mpi_startup_kills.log", "w") as log:
        for k in range(kills):
            delay = rng.uniform(0.0, latest)
            outcome, took, wrote, status, left, err = one_run(binary, delay, log)
            hung += outcome.startswith("RANK")
            launcher += outcome.startswith("LAUNCHER")
            if outcome == "ended":
                slowest = max(slowest, took)
            ending = "files written" if wrote else "no files"
            last = err.strip().splitlines()[-1:] if err.strip() else [""]
            print(f"{k + 1:3} kill at {delay:5.3f} s: {outcome}, {took:5.1f} s after the kill, exit {status}, "
                  f"{ending}; {last[0][:90]}", flush=True)
            log.write(f"--- run {k + 1} delay {delay:.3f} s: {outcome} status {status}\n{err}\n")
    print(f"{kills} kills in the first {latest} s: a rank stayed beyond {LIMIT + MARGIN} s in {hung} runs, "
          f"mpirun alone in {launcher}; the slowest run that ended did so {slowest:.1f} s after the kill "
          f"(details in mpi_startup_kills.log)")
    return 1 if hung else 0


if __name__ == "__main__":
    sys.exit(main())
