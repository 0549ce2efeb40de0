#!/usr/bin/python3
# The datasets listing and the thanks screen, including --open with a stand-in
# opener on PATH that records what it was asked to open.
import os
import stat
import time
import unittest

from harness import Workdir, make_env

HINTS = [
    "",
    "  提示： 把语料放进 data/<名字>/ 即可被自动发现（支持 JSONL / JSON 数组 / 纯文本）。",
    "        省略 --data 时用上面第一个；命令行按目录名选，例如 --data LCCC-base-split；交互菜单里可以输入序号",
    "",
]


class Datasets(unittest.TestCase):
    def test_empty_and_numbered(self):
        with Workdir() as w:
            r = w.run(["datasets"])
            self.assertEqual(r.status, 0)
            self.assertEqual(r.stdout.split("\n")[2:], ["  data/ 下还没有语料。"] + HINTS)
            files = {"poems": {"tang.jsonl": 1500}, "诗词": {"a.txt": 10, "b.txt": 20},
                     "wiki": {"zhwiki-part.jsonl": 3 * 1048576}}
            for name, content in files.items():
                os.makedirs(os.path.join(w.path, "data", name))
                for fname, size in content.items():
                    with open(os.path.join(w.path, "data", name, fname), "wb") as f:
                        f.write(b"x" * size)
            r = w.run(["data"])
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout.split("\n")[2:], [
            "  [0] poems                            JSONL · 1 KB",
            "  [1] wiki                             维基 JSONL · 3.0 MB",
            # Padded by characters, not columns.
            "  [2] 诗词" + " " * 30 + " 纯文本 · 30 B",
        ] + HINTS)


def fake_opener(w):
    """A directory holding an xdg-open that writes its arguments to a file."""
    bindir = os.path.join(w.path, "bin")
    os.makedirs(bindir)
    opener = os.path.join(bindir, "xdg-open")
    with open(opener, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$OPENED.tmp" && mv "$OPENED.tmp" "$OPENED"\n')
    os.chmod(opener, stat.S_IRWXU)
    return bindir


def wait_for(path, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        if os.path.exists(path):
            with open(path) as f:
                return f.read()
        time.sleep(0.05)
    return None


class Thanks(unittest.TestCase):
    def test_plain_and_true_colour_pictures(self):
        with Workdir() as w:
            plain = w.run(["thanks"])
            colour = w.run(["赞赏"], env=make_env(color=True, QUORRIDGE_FORCE_TTY="1"))
        self.assertEqual((plain.status, colour.status), (0, 0))
        rows = [l for l in plain.stdout.split("\n") if l.endswith("\r")]
        self.assertEqual(len(rows), 48)
        self.assertTrue(all(set(l[:-1]) <= {"█", " "} for l in rows))
        self.assertIn("█", "".join(rows))
        self.assertIn("  提示：当前无颜色输出，上面是纯字符版；若终端背景是深色，可能扫不出来。\n"
                      "       请换支持真彩色的终端，或用下面命令打开原图：\n"
                      "  （扫码时窗口别滚动；终端字号调小一些更容易被识别）\n", plain.stdout)
        self.assertTrue(plain.stdout.split("\n")[2:5] == ["  如果 Quorridge 帮到了你，可以扫码请作者喝杯茶。", "", rows[0]])
        crows = [l for l in colour.stdout.split("\n") if l.endswith("\r")]
        self.assertEqual(len(crows), 24)
        self.assertTrue(all(l.count("▀") == 48 and l.count("\x1b[38;2;") == 48 for l in crows))
        self.assertNotIn("提示：当前无颜色输出", colour.stdout)

    def test_open_writes_a_private_temp_copy_and_never_follows_links(self):
        with Workdir() as w:
            bindir = fake_opener(w)
            tmp = os.path.join(w.path, "tmp")
            os.makedirs(tmp)
            opened = os.path.join(w.path, "opened")
            env = make_env(PATH=bindir + ":" + os.environ.get("PATH", ""), TMPDIR=tmp, OPENED=opened)
            # Without --open nothing is started: an opener started by this run
            # would have written its file by the time the one of the --open run
            # below, started later, has written its own.
            not_opened = os.path.join(w.path, "not-opened")
            r = w.run(["thanks"], env={**env, "OPENED": not_opened})
            self.assertFalse(os.path.exists(os.path.join(tmp, "quorridge")))

            target = os.path.join(tmp, "quorridge", "gratuity.jpg")
            r = w.run(["thanks", "--open"], env=env)
            self.assertEqual((r.status, r.stderr), (0, ""), r)
            self.assertTrue(r.stdout.endswith(f"  已用系统看图器打开 {target}\n"), r.stdout)
            self.assertEqual(wait_for(opened), target + "\n")
            self.assertFalse(os.path.exists(not_opened))
            with open(target, "rb") as f:
                self.assertEqual(f.read(2), b"\xff\xd8")
            self.assertEqual(os.stat(target).st_mode & 0o777, 0o600)

            # A second run replaces the file; a link planted at its name is replaced, not followed.
            victim = os.path.join(w.path, "victim")
            with open(victim, "w") as f:
                f.write("keep")
            os.remove(target)
            os.symlink(victim, target)
            os.remove(opened)
            r = w.run(["thanks", "--open"], env=env)
            self.assertEqual(r.status, 0, r)
            self.assertEqual(wait_for(opened), target + "\n")
            with open(victim) as f:
                self.assertEqual(f.read(), "keep")
            self.assertFalse(os.path.islink(target))

    def test_open_prefers_the_local_icon(self):
        with Workdir() as w:
            bindir = fake_opener(w)
            tmp = os.path.join(w.path, "tmp")
            os.makedirs(tmp)
            os.makedirs(os.path.join(w.path, "icon"))
            with open(os.path.join(w.path, "icon", "gratuity.jpg"), "wb") as f:
                f.write(b"\xff\xd8local")
            opened = os.path.join(w.path, "opened")
            r = w.run(["gratuity", "--open"], env=make_env(PATH=bindir + ":" + os.environ.get("PATH", ""), TMPDIR=tmp, OPENED=opened))
            self.assertEqual(r.status, 0, r)
            self.assertTrue(r.stdout.endswith("  已用系统看图器打开 icon/gratuity.jpg\n"), r.stdout)
            self.assertEqual(os.path.realpath(wait_for(opened).strip()),
                             os.path.realpath(os.path.join(w.path, "icon", "gratuity.jpg")))
            self.assertEqual(os.listdir(tmp), [])

    def test_open_failure_is_reported_and_exits_one(self):
        with Workdir() as w:
            r = w.run(["thanks", "--open"], env=make_env(PATH=os.path.join(w.path, "nowhere")))
        self.assertEqual(r.status, 1)
        self.assertTrue(r.stderr.startswith("错误 打开图片失败: "), r)
        self.assertIn("（扫码时窗口别滚动", r.stdout)


if __name__ == "__main__":
    unittest.main()
