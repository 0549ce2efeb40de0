#!/usr/bin/python3
# What a corpus does to the text, said when it loads: word-separated text
# whose spaces are removed (and --keep-spaces keeping them), and continued
# training on a corpus the checkpoint's vocabulary does not cover (refused
# when most of it is unknown), and the corpus a continuation takes by default.
import glob
import json
import os
import unittest

from harness import Workdir

EN = "\n".join(f"the quick brown fox {i} jumps over the lazy dog" for i in range(40)) + "\n"
ZH = "\n".join("春眠不觉晓处处闻啼鸟夜来风雨声花落知多少" for _ in range(40)) + "\n"
SPACE_NOTE = "这份语料是用空格分隔的词"
REFUSED = ("train: 语料 {corpus} 有 {share}% 的字符不在检查点的词表里（超过 50%）：在它上面续训只是在学同一个未知字符，"
           "损失再低也不说明什么，未开始训练；请用 --data 指定检查点训练时的语料（{own}）或相近的语料\n")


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
    def test_a_search_keeps_spaces_when_asked(self):
        with Workdir() as w:
            put(w, "data/en/a.txt", EN)
            base = ["evolve", "--data", "en", "--pop", "2", "--gens", "1", "--elite", "1", "--steps", "2",
                    "--cpu", "--out", "champ.json"]
            r = w.run(base + ["--keep-spaces"], timeout=300)
            self.assertEqual(r.status, 0, r)
            self.assertIn("数据集     en（保留空格）", r.stdout)
            self.assertIn(" ", vocab_of(w, "champ.json")[0])
            r = w.run(base, timeout=300)
            self.assertEqual(r.status, 0, r)
            self.assertNotIn(" ", vocab_of(w, "champ.json")[0])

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
            # Another script entirely: every character is unknown, which is
            # said and then refused before any step.
            r = train(w, "--model", spaced, "--data", "zh", "--out", "zh.json")
            self.assertEqual(r.status, 1, r)
            self.assertIn("  词表外     100.0% 的字符不在检查点词表里，都按同一个未知字符训练\n", r.stdout)
            self.assertIn("注意 100.0% 的字符检查点不认识（超过 5%）", r.stderr)
            self.assertTrue(r.stderr.endswith(REFUSED.format(corpus="zh", share="100.0", own="en")), r.stderr)
            self.assertFalse(os.path.exists(os.path.join(w.path, "zh.json")))
            # Some unknown characters: warned about, trained on.
            put(w, "data/mix/a.txt", EN + ZH[:200])
            r = train(w, "--model", spaced, "--data", "mix", "--out", "mix.json")
            self.assertEqual(r.status, 0, r)
            self.assertIn("的字符检查点不认识（超过 5%）", r.stderr)

    def test_continuing_without_data_takes_the_checkpoints_corpus(self):
        with Workdir() as w:
            put(w, "data/en/a.txt", EN)
            # Listed first, so the default dataset of a fresh run.
            put(w, "data/aa-zh/a.txt", ZH)
            self.assertEqual(train(w, "--data", "en", "--keep-spaces", "--out", "en.json").status, 0)
            r = train(w, "--model", "en.json", "--out", "more.json")
            self.assertEqual(r.status, 0, r)
            self.assertIn("  数据集     en\n", r.stdout)
            self.assertIn("未给 --data：沿用检查点训练时的语料\n", r.stdout)
            # A corpus that is gone: the first dataset, said so, and here refused.
            with open(os.path.join(w.path, "en.json"), encoding="utf-8") as f:
                ck = json.load(f)
            ck["dataset"] = "gone"
            with open(os.path.join(w.path, "gone.json"), "w", encoding="utf-8") as f:
                json.dump(ck, f, ensure_ascii=False)
            r = train(w, "--model", "gone.json", "--out", "gone-more.json")
            self.assertEqual(r.status, 1, r)
            self.assertIn("注意 检查点训练时的语料 gone 不在 data/ 下，改用 aa-zh\n", r.stderr)
            self.assertTrue(r.stderr.endswith(REFUSED.format(corpus="aa-zh", share="100.0", own="gone")), r.stderr)
            self.assertFalse(os.path.exists(os.path.join(w.path, "gone-more.json")))


if __name__ == "__main__":
    unittest.main()
