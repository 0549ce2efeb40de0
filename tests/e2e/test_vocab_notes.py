#!/usr/bin/python3
# What a corpus does to the text, said when it loads: word-separated text
# whose spaces are removed (and --keep-spaces keeping them), and continued
# training on a corpus the checkpoint's vocabulary does not cover.
import glob
import json
import os
import unittest

from harness import Workdir

EN = "\n".join(f"the quick brown fox {i} jumps over the lazy dog" for i in range(40)) + "\n"
ZH = "\n".join("春眠不觉晓处处闻啼鸟夜来风雨声花落知多少" for _ in range(40)) + "\n"
SPACE_NOTE = "这份语料是用空格分隔的词"


def put(w, rel, text):
    path = os.path.join(w.path, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def train(w, *args):
    return w.run(["train", "--steps", "2", "--seq", "16", "--batch", "2", "--cpu", *args], timeout=300)


def vocab_of(w, pattern):
    (path,) = glob.glob(os.path.join(w.path, pattern))
    with open(path, encoding="utf-8") as f:
        return json.load(f)["vocab_itos"], os.path.relpath(path, w.path)


class VocabularyNotes(unittest.TestCase):
    def test_spaces_and_unknown_characters(self):
        with Workdir() as w:
            put(w, "data/en/a.txt", EN)
            put(w, "data/zh/a.txt", ZH)
            r = train(w, "--data", "en", "--out", "plain.json")
            self.assertEqual(r.status, 0, r)
            self.assertIn(f"注意 {SPACE_NOTE}（空格约占 20% 的字符）", r.stderr)
            self.assertNotIn(" ", vocab_of(w, "plain.json")[0])

            r = train(w, "--data", "en", "--keep-spaces", "--out", "spaced.json")
            self.assertEqual(r.status, 0, r)
            self.assertNotIn(SPACE_NOTE, r.stderr)
            itos, spaced = vocab_of(w, "spaced.json")
            self.assertEqual(itos[6], " ")

            # Same corpus again, without the switch: a checkpoint that has the
            # space keeps reading spaces, so nothing is unknown or said.
            r = train(w, "--model", spaced, "--data", "en", "--out", "again.json")
            self.assertEqual(r.status, 0, r)
            self.assertNotIn("词表外", r.stdout)
            self.assertNotIn(SPACE_NOTE, r.stderr)
            # Another script entirely: every character is unknown.
            r = train(w, "--model", spaced, "--data", "zh", "--out", "zh.json")
            self.assertEqual(r.status, 0, r)
            self.assertIn("  词表外     100.0% 的字符不在检查点词表里，都按同一个未知字符训练\n", r.stdout)
            self.assertIn("注意 100.0% 的字符检查点不认识（超过 5%）", r.stderr)


if __name__ == "__main__":
    unittest.main()
