#!/usr/bin/python3
# inspect and models on fixture directories: genome versus checkpoint decided
# on content, the derived counts and slot list, the listing's notes, sizes,
# score cache and shrinking to the terminal width.
import json
import os
import unittest

import model_fixtures as mf
from harness import Workdir, make_env

TIED = {"Recursive": {"depth": 3, "tied": True,
                      "body": {"Seq": {"steps": [{"Attention": {"heads": 2}}, {"SwiGLU": {"d_ff": 8}}]}}}}


def box(title, subtitle=None):
    """The banner box at width 80: 78 columns, the text padded to 74."""
    def row(text):
        c = "  " + text
        width = sum(2 if ord(ch) >= 0x2E80 else 1 for ch in c)
        return "║ " + c + " " * (74 - width) + " ║"
    lines = ["╔" + "═" * 76 + "╗", row(title)]
    if subtitle:
        lines.append(row(subtitle))
    return lines + ["╚" + "═" * 76 + "╝"]


class Inspect(unittest.TestCase):
    def test_genome_view(self):
        with Workdir() as w:
            path = "models/quorridge-genome-toy-d16-x6-g2-20250102-000000.json"
            mf.write_json(os.path.join(w.path, path), mf.genome(TIED, 16, 40), pretty=True)
            r = w.run(["inspect", "--genome", path])
        self.assertEqual((r.status, r.stderr), (0, ""), r)
        self.assertEqual(r.stdout.split("\n"), box("基因组 · Rec[tied×3](Seq[Attn(h=2) → SwiGLU(ff=8)])", "纯架构，未训练") + [
            f"  文件       {path}",
            "  展开层数   6",
            "  参数组     2",
            # Attention 13d² + 13d = 3536, SwiGLU 4d² + 3d·8 + 7d + 16 = 1536: the tied body counts once.
            "  复杂度     5072",
            "  突变       seed",
            # The model adds 2Vd + V + d = 1336.
            "  物化       params≈6408",
            "  slots      [0, 1, 0, 1, 0, 1]",
            "",
        ])

    def test_genome_counts_versus_built_slots(self):
        # An untied recursion of depth 0 counts as depth 1 but builds nothing.
        root = {"Seq": {"steps": [{"DecoderBlock": {"heads": 2, "d_ff": 8}},
                                  {"Recursive": {"depth": 0, "tied": False, "body": {"Attention": {"heads": 2}}}}]}}
        with Workdir() as w:
            mf.write_json(os.path.join(w.path, "g.json"), mf.genome(root, 8, 10, mutation=None))
            r = w.run(["inspect", "--model", "g.json"])
        self.assertEqual(r.status, 0, r)
        lines = r.stdout.split("\n")
        self.assertIn("  展开层数   2", lines)
        self.assertIn("  参数组     2", lines)
        self.assertIn("  slots      [0]", lines)
        self.assertFalse(any(l.startswith("  突变") for l in lines))

    def test_oversized_genome_is_counted_not_built(self):
        # Valid (width and layers within the limits) but far beyond memory: the
        # weights are counted without materialising the model.
        with Workdir() as w:
            mf.write_json(os.path.join(w.path, "huge.json"), mf.genome(mf.decoder_stack(4096, 4, 65536), 65536, 1000))
            r = w.run(["inspect", "--genome", "huge.json"], timeout=60)
        self.assertEqual((r.status, r.stderr), (0, ""), r)
        self.assertIn("  展开层数   4096\n", r.stdout)
        self.assertRegex(r.stdout, r"\n  物化       params≈\d+（过大，未物化）\n$")

    def test_checkpoint_view(self):
        for val_loss, shown in ((1.5, "1.5000  (困惑度 4.48)"), (None, "—")):
            with self.subTest(val_loss=val_loss), Workdir() as w:
                # Shown as a checkpoint even when named by --genome.
                mf.write_json(os.path.join(w.path, "ck.json"),
                              mf.checkpoint(mf.decoder_stack(2, 2, 48), 16, "abc", val_loss=val_loss))
                r = w.run(["inspect", "--genome", "ck.json"])
                self.assertEqual((r.status, r.stderr), (0, ""), r)
                self.assertEqual(r.stdout.split("\n"), box("检查点 · Rec[untied×2](Block(h=2,ff=48))") + [
                    "  文件       ck.json",
                    "  架构       Rec[untied×2](Block(h=2,ff=48))",
                    "  数据集     toy（词表 9）",
                    "  参数组     pool=2  slots=2",
                    f"  参数量     约 {2 * 3536 + 2 * 9 * 16 + 9 + 16}",
                    f"  验证损失   {shown}",
                    "  窗口       64 个位置（训练时的序列长度，chat / sample 默认的上下文上限）",
                    "",
                ])

    def test_failures(self):
        with Workdir() as w:
            # Neither option and no models: how to train a first one.
            r = w.run(["inspect"])
            self.assertEqual((r.status, r.stdout), (1, ""))
            self.assertEqual(r.stderr, "models/ 中还没有模型，先训练一个：quorridge train --data <数据集> --steps 300"
                                       "（或用 --model 指定检查点）\n")
            # A genome whose text mentions the checkpoint format is taken for a checkpoint.
            mf.write_json(os.path.join(w.path, "tagged.json"),
                          mf.genome(TIED, 16, 40, mutation="copied from a quorridge-checkpoint-v1 file"))
            r = w.run(["inspect", "--genome", "tagged.json"])
            self.assertEqual(r.status, 1)
            self.assertTrue(r.stderr.startswith("错误 加载检查点 tagged.json: "), r)
            with open(os.path.join(w.path, "junk.json"), "w") as f:
                f.write("{not json")
            r = w.run(["inspect", "--model", "junk.json"])
            self.assertEqual(r.status, 1)
            self.assertTrue(r.stderr.startswith("parse junk.json: "), r)
            with open(os.path.join(w.path, "latin1.json"), "wb") as f:
                f.write(b'{"id":1,"x":"\xe9"}')
            r = w.run(["inspect", "--model", "latin1.json"])
            self.assertEqual(r.status, 1)
            self.assertTrue(r.stderr.startswith("read latin1.json: "), r)
            # Validation fails after the first rows were printed.
            mf.write_json(os.path.join(w.path, "bad.json"), mf.genome({"Attention": {"heads": 3}}, 16, 40))
            r = w.run(["inspect", "--genome", "bad.json"])
            self.assertEqual(r.status, 1)
            self.assertIn("  展开层数   1\n", r.stdout)
            self.assertNotIn("物化", r.stdout)
            self.assertEqual(r.stderr, "错误 基因组里的 heads 3 不能整除 d_model 16（每头维度必须是整数）；"
                                       "d_model 16 可用的 heads：1、2、4、8、16\n")
            r = w.run(["inspect", "--model"])
            self.assertEqual((r.status, r.stderr), (1, "inspect: --model 缺少取值\n"))


def padded_json(path, size):
    """A JSON file (not a checkpoint) of exactly size bytes."""
    body = '{"note":"filler"}'
    with open(path, "w") as f:
        f.write(body + " " * (size - len(body)))


FOOTER = [
    "",
    "  命名： quorridge-<类别>-<数据集>-<架构>[-stepN]-<时间戳>.json",
    "        类别： trained / finetuned / manual / snapshot / champion / genome； 时间戳在最后，所以按名字排序就是按时间排序。",
]
HINT = "  提示： 加 --score 可显示每个检查点记录的验证损失（会逐个读取文件）"


class Models(unittest.TestCase):
    def sized_dir(self, w):
        d = os.path.join(w.path, "models")
        os.makedirs(d)
        padded_json(os.path.join(d, "quorridge-manual-toy-a-20250104-000000.json"), 1023)
        padded_json(os.path.join(d, "quorridge-snapshot-toy-a-step5-20250103-000000.json"), 1024)
        # The newest file that loads is the default; the newer ones that do not are named.
        champion = os.path.join(d, "quorridge-champion-toy-a-20250102-000000.json")
        mf.write_json(champion, mf.checkpoint(mf.decoder_stack(1, 2, 8), 8, "ab"))
        padded_json(os.path.join(d, "model_best.json"), 3 * 1048576)
        mf.write_json(os.path.join(d, "quorridge-genome-toy-a-20250105-000000.json"), mf.genome(TIED, 16, 40))
        return (os.path.getsize(os.path.join(d, "quorridge-genome-toy-a-20250105-000000.json")),
                os.path.getsize(champion))

    def test_table_notes_and_sizes(self):
        with Workdir() as w:
            gsize, csize = self.sized_dir(w)
            r = w.run(["models"], env=make_env(QUORRIDGE_WIDTH="200"))
        self.assertEqual((r.status, r.stderr), (0, ""), r)
        g = f"{gsize} B"
        c = f"{csize / 1024:.0f} KB" if csize >= 1024 else f"{csize} B"
        self.assertEqual(r.stdout.split("\n"), [
            "",
            "── 模型列表 " + "─" * 66,
            "  目录       models",
            "  数量       5 个（最新的在最上面）",
            "",
            "     类别      名称                                                 大小    备注",
            "  ─  ────────  ───────────────────────────────────────────────────  ──────  ────────────────────────────",
            f"  ›  genome    quorridge-genome-toy-a-20250105-000000.json          {g:<6}  仅架构，无权重",
            "     manual    quorridge-manual-toy-a-20250104-000000.json          1023 B  无法载入，默认选择跳过它",
            "     snapshot  quorridge-snapshot-toy-a-step5-20250103-000000.json  1 KB    无法载入，默认选择跳过它",
            f"     champion  quorridge-champion-toy-a-20250102-000000.json        {c:<6}  ← 最新，chat/sample 默认用它",
            "     其他      model_best.json                                      3.0 MB  旧命名",
            HINT,
        ] + FOOTER + [
            "",
            "  载入：  quorridge chat --model models/quorridge-champion-toy-a-20250102-000000.json",
            "",
        ])

    def test_shrinks_to_a_narrow_terminal(self):
        with Workdir() as w:
            self.sized_dir(w)
            r = w.run(["models"], env=make_env(QUORRIDGE_WIDTH="40"))
        lines = r.stdout.split("\n")
        # Budget 40 - 2·5 = 30: the name column goes first, then the note, never below 8;
        # cut cells get no ellipsis.
        self.assertEqual(lines[5:7], [
            "     类别      名称      大小    备注",
            "  ─  ────────  ────────  ──────  ────────",
        ])
        self.assertTrue(lines[7].startswith("  ›  genome    quorridg  "), lines[7])
        self.assertTrue(lines[7].endswith("  仅架构，"), lines[7])
        self.assertEqual(lines[8], "     manual    quorridg  1023 B  无法载入")
        self.assertEqual(lines[11], "     其他      model_be  3.0 MB  旧命名")

    def test_only_genomes_and_old_name_as_newest(self):
        with Workdir() as w:
            d = os.path.join(w.path, "models")
            mf.write_json(os.path.join(d, "quorridge-genome-toy-a-20250105-000000.json"), mf.genome(TIED, 16, 40))
            r = w.run(["models"])
            self.assertNotIn("← 最新", r.stdout)
            self.assertNotIn("载入：", r.stdout)
            self.assertIn("  ›  genome  quorridge-genome-toy-a-20250105-000000.json", r.stdout)
            mf.write_json(os.path.join(d, "model_best.json"), mf.checkpoint(mf.decoder_stack(1, 2, 8), 8, "ab"))
            r = w.run(["models"])
            self.assertIn("     其他    model_best.json", r.stdout)
            self.assertIn("← 最新，chat/sample 默认用它", r.stdout)
            self.assertNotIn("旧命名", r.stdout)
            self.assertIn("  载入：  quorridge chat --model models/model_best.json\n", r.stdout)

    def test_score_through_the_cache(self):
        with Workdir() as w:
            d = os.path.join(w.path, "models")
            name = "quorridge-trained-toy-d16-20250101-000000.json"
            path = os.path.join(d, name)
            mf.write_json(path, mf.checkpoint(mf.decoder_stack(1, 2, 48), 16, "abc", val_loss=1.25))
            mf.write_json(os.path.join(d, "quorridge-genome-toy-a-20250105-000000.json"), mf.genome(TIED, 16, 40))
            padded_json(os.path.join(d, "quorridge-manual-toy-a-20250102-000000.json"), 50)
            # --dir never writes the cache.
            r = w.run(["models", "--score", "--dir", "models"])
            self.assertFalse(os.path.exists(os.path.join(d, ".quorridge-index.json")))
            r = w.run(["models", "--score"])
            self.assertEqual(r.status, 0, r)
            self.assertNotIn(HINT, r.stdout)
            lines = r.stdout.split("\n")
            self.assertEqual(lines[5].split(), ["类别", "名称", "大小", "验证损失", "备注"])
            self.assertIn("  —         仅架构，无权重", lines[7])
            self.assertIn("  无        无法载入，默认选择跳过它", lines[8])
            self.assertIn("  1.2500    ← 最新", lines[9])
            index_path = os.path.join(d, ".quorridge-index.json")
            with open(index_path) as f:
                index = json.load(f)
            self.assertEqual(index["version"], 3)
            self.assertEqual(index["entries"][name]["val_loss"], 1.25)
            # An unchanged file is answered from the cache.
            index["entries"][name]["val_loss"] = 0.5
            with open(index_path, "w") as f:
                json.dump(index, f)
            self.assertIn("  0.5000", w.run(["models", "--score"]).stdout.split("\n")[9])
            # A changed file is read again.
            mf.write_json(path, mf.checkpoint(mf.decoder_stack(1, 2, 48), 16, "abcd", val_loss=2.0))
            self.assertIn("  2.0000", w.run(["models", "--score"]).stdout.split("\n")[9])

    def test_best_trained_and_whole_names_when_piped(self):
        names = ["quorridge-snapshot-poems-d16-l2-h2-step5-20250103-000000.json",
                 "quorridge-trained-poems-d16-l2-h2-20250102-000000.json",
                 "quorridge-trained-poems-d16-l2-h2-20250101-000000.json"]
        with Workdir() as w:
            for name, loss in zip(names, (None, 1.2, 2.0)):
                mf.write_json(os.path.join(w.path, "models", name),
                              mf.checkpoint(mf.decoder_stack(1, 2, 8), 16, "abc", val_loss=loss, dataset="poems"))
            r = w.run(["models"])
            lines = r.stdout.split("\n")
            # No width stated and no terminal: names stay whole.
            self.assertTrue(lines[7].startswith(f"  ›  snapshot  {names[0]}  "), lines[7])
            self.assertTrue(lines[7].endswith("  ← 最新，chat/sample 默认用它"), lines[7])
            self.assertTrue(lines[8].startswith(f"     trained   {names[1]}  "), lines[8])
            self.assertTrue(lines[8].endswith("  ★ 同语料中验证损失最低"), lines[8])
            self.assertNotIn("★", lines[9])
            # A chosen snapshot is said to be one, and the better checkpoint named.
            r = w.run(["sample", "--tokens", "0"])
            self.assertEqual(r.status, 0, r)
            self.assertIn("  自动选择   models/ 中最新的可载入文件（未给 --model）· snapshot"
                          "（训练中途的周期存档，不一定是最优权重） · 无验证损失\n"
                          f"  更优       models/{names[1]}（poems 上训练的 val 1.2000）：用 --model 指定它\n",
                          r.stdout)
            # Named with --model, nothing is said about a choice.
            r = w.run(["inspect", "--model", "models/" + names[0]])
            self.assertNotIn("自动选择", r.stdout)

    def test_empty_directory(self):
        with Workdir() as w:
            r = w.run(["models"])
            self.assertEqual(r.stdout.split("\n")[2:], [
                "  models/ 中还没有模型，先训练一个：",
                "      quorridge train --data <数据集> --steps 300",
                "",
            ])
            os.makedirs(os.path.join(w.path, "data", "poems"))
            r = w.run(["models", "--dir", "elsewhere"])
            self.assertEqual(r.stdout.split("\n")[2:], [
                "  elsewhere/ 中还没有模型，先训练一个：",
                "      quorridge train --data poems --steps 300",
                "",
            ])
            self.assertEqual(r.status, 0)


if __name__ == "__main__":
    unittest.main()
