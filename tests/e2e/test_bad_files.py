#!/usr/bin/python3
# Damaged and hostile model files: every command that reads a checkpoint or
# the score cache refuses them with a message naming the file and where reading
# stopped, and never crashes.
import json
import os
import unittest

import model_fixtures as mf
from harness import Workdir, make_env

DEEP = "[" * 100000 + "]" * 100000
NAME = "quorridge-trained-toy-d16-20250101-000000.json"


def good_checkpoint():
    return mf.checkpoint(mf.decoder_stack(1, 2, 48), 16, "abc", val_loss=1.5)


def write_text(w, rel, text):
    path = os.path.join(w.path, rel)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


class BadCheckpoints(unittest.TestCase):
    def test_deep_nesting_is_refused_by_every_reader(self):
        with Workdir() as w:
            text = compact(good_checkpoint()).replace('"embed":{', '"embed":{"x":' + DEEP + ",", 1)
            write_text(w, "deep.json", text)
            at = text.index('"embed":{') + len('"embed":{"x":') + 128
            why = f"parse deep.json: nesting deeper than 130 levels at byte {at}"
            for args, stderr in [
                (["inspect", "--model", "deep.json"], f"错误 加载检查点 deep.json: {why}\n"),
                (["sample", "--model", "deep.json"], f"load checkpoint: {why}\n"),
                (["train", "--data", "toy", "--model", "deep.json", "--steps", "2"], f"train: {why}\n"),
            ]:
                with self.subTest(args[0]):
                    r = w.run(args)
                    self.assertEqual((r.status, r.stderr), (1, stderr), r)
            models = os.path.join(w.path, "models")
            self.assertEqual(os.listdir(models) if os.path.isdir(models) else [], [])

    def test_a_vocabulary_without_the_reserved_ids_is_refused_before_training(self):
        with Workdir() as w:
            ck = good_checkpoint()
            ck["genome"]["vocab_size"] = 0
            write_text(w, "v0.json", compact(ck))
            r = w.run(["train", "--data", "toy", "--model", "v0.json", "--steps", "2"])
            self.assertEqual((r.status, r.stderr),
                             (1, "train: v0.json: checkpoint vocabulary size 0 cannot hold the 6 reserved ids (0 to 5)\n"), r)
            self.assertNotIn("val ", r.stdout)

    def test_a_truncated_checkpoint_says_where_it_ends(self):
        with Workdir() as w:
            text = compact(good_checkpoint())
            cut = len(text) * 2 // 3
            write_text(w, "cut.json", text[:cut])
            r = w.run(["inspect", "--model", "cut.json"])
            self.assertEqual(r.status, 1, r)
            self.assertTrue(r.stderr.startswith(
                f"错误 加载检查点 cut.json: parse cut.json: unexpected end of input at byte {cut}: the `[` opened at byte "), r)

    def test_a_genome_file_given_as_a_checkpoint_says_how_to_train_it(self):
        with Workdir() as w:
            mf.write_json(os.path.join(w.path, "g.json"), mf.genome(mf.decoder_stack(1, 2, 48), 16, 40), pretty=True)
            r = w.run(["sample", "--model", "g.json"])
            self.assertEqual((r.status, r.stderr), (1, "load checkpoint: g.json is a genome file (an architecture without "
                                                       "weights), not a checkpoint; train a model from it with "
                                                       "`quorridge train --genome g.json`\n"), r)


class BadScoreCache(unittest.TestCase):
    def score_line(self, w):
        r = w.run(["models", "--score"], env=make_env(QUORRIDGE_WIDTH="200"))
        self.assertEqual(r.status, 0, r)
        return next(l for l in r.stdout.split("\n") if l.startswith("  ›  trained  " + NAME))

    def test_a_cache_that_is_too_deep_or_impossible_is_not_believed(self):
        with Workdir() as w:
            path = os.path.join(w.path, "models", NAME)
            mf.write_json(path, good_checkpoint())
            st = os.stat(path)
            entry = {"readable": True, "val_loss": 0.5, "spec": None, "bytes": st.st_size, "mtime": st.st_mtime_ns}
            index = os.path.join("models", ".quorridge-index.json")
            for name, entry_text in [
                ("deep", compact(entry)[:-1] + ',"x":' + DEEP + "}"),
                ("negative loss", compact(dict(entry, val_loss=-0.5))),
                ("repeated member", compact(entry)[:-1] + ',"val_loss":0.5}'),
            ]:
                with self.subTest(name):
                    write_text(w, index, '{"version":3,"entries":{"' + NAME + '":' + entry_text + "}}")
                    self.assertIn("  1.5000", self.score_line(w))
                    # The file's own score replaces the entry.
                    with open(os.path.join(w.path, index)) as f:
                        self.assertEqual(json.load(f)["entries"][NAME]["val_loss"], 1.5)


if __name__ == "__main__":
    unittest.main()
