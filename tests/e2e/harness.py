#!/usr/bin/python3
# Shared helpers for the whole-program tests (run by Debian's /usr/bin/python3,
# which has python3-pexpect). Every run happens in a fresh temporary working
# directory with a controlled environment: no width or terminal settings from
# the caller, colour off through NO_COLOR unless a test asks for it.
import os
import shutil
import subprocess
import tempfile

BIN = os.environ.get("QUORRIDGE_BIN", "")
# The small corpora kept in the repository (tests/data), and the folder of the
# large shared corpora that the optional tests read, when it exists.
REPO_DATA = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
TEST_DATA = os.environ.get("QUORRIDGE_TEST_DATA", "")

# Variables that change what the program prints; never inherited from the caller.
CONTROLLED_VARS = (
    "NO_COLOR", "QUORRIDGE_PLAIN", "QUORRIDGE_ASCII", "QUORRIDGE_FORCE_TTY",
    "QUORRIDGE_WIDTH", "COLUMNS", "QUORRIDGE_THREADS", "QUORRIDGE_SIM_GPU", "QUORRIDGE_ISA",
)


def make_env(color=False, **overrides):
    """The environment of a run. `color=False` sets NO_COLOR=1. Each keyword
    sets a variable; a value of None removes it."""
    env = {k: v for k, v in os.environ.items() if k not in CONTROLLED_VARS}
    if not color:
        env["NO_COLOR"] = "1"
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


# Set when BIN is the Windows program: it prints paths with "\\" between their
# parts, which the expectations (written with "/") are compared after.
ON_WINDOWS = os.environ.get("QUORRIDGE_WINDOWS") == "1"


def system_paths(text):
    return text.replace("\\", "/") if ON_WINDOWS else text


class Result:
    def __init__(self, stdout, stderr, status):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status

    def __repr__(self):
        return f"Result(status={self.status!r}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Workdir:
    """A fresh temporary working directory, removed at the end of the `with` block."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="quorridge-e2e-")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def copy_corpus(self, name, root=REPO_DATA):
        """Copies the corpus folder <name> (of tests/data unless another root
        is given) into this directory's data/."""
        shutil.copytree(os.path.join(root, name), os.path.join(self.path, "data", name))

    def run(self, args, env=None, stdin=b"", timeout=300):
        """Runs the program here; standard input is the given bytes (empty by default)."""
        p = subprocess.run([BIN, *args], cwd=self.path, env=env if env is not None else make_env(),
                           input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return Result(system_paths(p.stdout.decode("utf-8", "replace")),
                      system_paths(p.stderr.decode("utf-8", "replace")), p.returncode)

    def spawn_pty(self, args, env=None, rows=24, cols=80, timeout=60):
        """Starts the program on a pseudo-terminal of the given size (pexpect,
        text mode). Standard output and standard error both arrive on it, with
        the terminal's "\\r\\n" line ends."""
        import pexpect
        return pexpect.spawn(BIN, list(args), cwd=self.path, env=env if env is not None else make_env(),
                             dimensions=(rows, cols), encoding="utf-8", timeout=timeout)


def run(args, env=None, stdin=b"", timeout=300):
    """Runs the program once in its own fresh directory."""
    with Workdir() as w:
        return w.run(args, env=env, stdin=stdin, timeout=timeout)


def pty_output(child):
    """Everything a pexpect child writes until it ends, with "\\n" line ends, and its exit status."""
    import pexpect
    child.expect(pexpect.EOF)
    child.close()
    status = child.exitstatus if child.exitstatus is not None else -child.signalstatus
    return child.before.replace("\r\n", "\n"), status


def large_corpus(test, name):
    """The folder of the large shared corpus <name>; skips the test, saying
    what is missing and how to provide it, when it is not there."""
    path = os.path.join(TEST_DATA, name) if TEST_DATA else ""
    if not path or not os.path.isdir(path):
        where = TEST_DATA or "(QUORRIDGE_TEST_DATA is not set)"
        test.skipTest(f"large corpus {name!r} not found in {where}; set QUORRIDGE_TEST_DATA "
                      f"(or configure with -DQUORRIDGE_TEST_DATA=DIR) to the folder that holds it")
    return path
