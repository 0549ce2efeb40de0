# Runs under /usr/bin/python3 (Debian's interpreter, which has python3-numpy).
"""Cross-check of the program's seeded initial weights, forward pass and loss
against the independent implementation in reference_model.py.

`train --steps 1` runs a single step whose learning rate is 0 (the warm-up
starts at 0), so the checkpoint it writes holds the initial weights and, as
its val_loss, the loss of those weights on the validation windows. Every
parameter must agree bit for bit; the losses agree up to the last-place
differences of exp, ln, sin, cos and pow (the reference rounds each of them
correctly; the engine's own exp may be off by an ulp or two). Set
CROSSCHECK_SHOW=1 to print the two losses of every comparison."""
import json
import math
import os
import re
import unittest

import numpy as np

import harness
import reference_model as ref

DEFAULT_SEED = 0x9E3779B97F4A7C15
LOSS_RTOL = 1e-5


def tree(name, **fields):
    return {name: fields}


# Width 6: default heads 2; AttnOnly groups carry f = 18, FfnOnly groups h = 2.
# The tied body repeats its residual span at every copy; two nested residuals
# close at the same slot, as do two with different starts; a residual around
# nothing records no span.
MIXED_TREE = tree("Seq", steps=[
    tree("Residual", inner=tree("Seq", steps=[tree("Attention", heads=3), tree("SwiGLU", d_ff=10)])),
    tree("Recursive", depth=3, tied=True, body=tree("Seq", steps=[
        tree("Residual", inner=tree("Attention", heads=2)), tree("SwiGLU", d_ff=7)])),
    tree("Residual", inner=tree("Residual", inner=tree("DecoderBlock", heads=6, d_ff=9))),
    tree("Recursive", depth=2, tied=False, body=tree("Residual", inner=tree("SwiGLU", d_ff=4))),
    tree("Residual", inner="Identity"),
    tree("Residual", inner=tree("Seq", steps=[
        tree("Attention", heads=1), tree("Residual", inner=tree("SwiGLU", d_ff=5))])),
])


class GeneratorTest(unittest.TestCase):
    def test_block_function_matches_published_chacha20_vector(self):
        # The 12-round generator shares its block function with ChaCha20; the
        # published 20-round block vector checks the rounds, constants and layout.
        key = [int.from_bytes(bytes(range(4 * i, 4 * i + 4)), "little") for i in range(8)]
        out = ref.chacha_block(key, (1, 0x09000000, 0x4A000000, 0), 20)
        self.assertEqual(" ".join(f"{w:08x}" for w in out),
                         "e4e7f110 15593bd1 1fdd0f50 c47120a3 c7f4d1c7 0368c033 9aaa2204 4e6cd4c3 "
                         "466482d2 09aa9f07 05d7c214 a2028bd9 d19c12b5 b94e16de e883d0cb 4e3c50a2")

    def test_64_bit_draw_across_a_refill(self):
        # With one word left, that word is the low half and the first word of
        # the next four blocks the high half.
        seed = 12345
        key = ref.pcg32_key(seed)
        stream = []
        for c in range(8):
            stream += ref.chacha_block(key, (c, 0, 0, 0), 12)
        rng = ref.RefRng(seed)
        for _ in range(63):
            rng.next_u32()
        self.assertEqual(rng.next_u64(), stream[63] | (stream[64] << 32))
        self.assertEqual(rng.next_u32(), stream[65])
        self.assertEqual(rng.next_u64(), stream[66] | (stream[67] << 32))


class InitialWeightsTest(unittest.TestCase):
    """Trains one zero-learning-rate step (or a few real ones) and compares the checkpoint."""

    def run_train(self, extra_args, genome=None, steps=1):
        with harness.Workdir() as w:
            args = ["train", "--data", "toy", "--steps", str(steps), "--cpu", "--out", "ck.json", *extra_args]
            if genome is not None:
                with open(os.path.join(w.path, "g.json"), "w", encoding="utf-8") as f:
                    json.dump(genome, f)
                args += ["--genome", "g.json"]
            r = w.run(args)
            self.assertEqual(r.status, 0, r)
            return ref.load_checkpoint_json(os.path.join(w.path, "ck.json")), r.stdout

    def check(self, ck, stdout, root, d, seed, seq):
        itos = ref.toy_vocab()
        self.assertEqual(ck["vocab_itos"], itos)
        model = ref.build_model(root, d, len(itos), seed)
        self.assertEqual(ck["genome"]["root"], root)
        self.assertIn(f"pool={len(model.pool)} slots={len(model.slots)} ", ck["note"])

        ours = ref.parameters(model)
        theirs = ref.checkpoint_parameters(ck)
        self.assertEqual([n for n, _ in theirs], [n for n, _ in ours])
        for (name, want), (_, got) in zip(ours, theirs):
            with self.subTest(parameter=name):
                self.assertEqual(got.shape, want.shape)
                bad = np.flatnonzero(got.view(np.uint32) != want.view(np.uint32))
                self.assertEqual(bad.size, 0, f"{bad.size} of {want.size} values differ, first at {bad[:1]}: "
                                              f"program {got.flat[bad[:1]]}, reference {want.flat[bad[:1]]}")
        for i, group in enumerate(model.pool):
            got = ck["pool"][i]
            self.assertEqual((got["kind"], got["heads"], got["d_ff"]), (group.kind, group.heads, group.d_ff))

        val = ref.windows(ref.TOY_VAL, itos, seq)
        want_loss = float(ref.evaluate(model, val))
        self.assertTrue(math.isclose(float(ck["val_loss"]), want_loss, rel_tol=LOSS_RTOL),
                        (float(ck["val_loss"]), want_loss))
        if os.environ.get("CROSSCHECK_SHOW"):
            print(f"\n  val_loss program {float(ck['val_loss'])!r} reference {want_loss!r}")

        # The first step's loss is the mean loss of the first batch (the first
        # 16 training windows, cyclically), shown with four decimals.
        train = ref.windows(ref.TOY_TRAIN, itos, seq)
        batch = [train[k % len(train)] for k in range(16)]
        want_step = float(np.mean([float(ref.cross_entropy(ref.forward(model, s), s)) for s in batch]))
        shown = re.search(r"train (\d+\.\d{4})", stdout)
        self.assertIsNotNone(shown, stdout)
        self.assertAlmostEqual(float(shown.group(1)), want_step, delta=6e-5)

    def test_forward_pass_on_trained_weights(self):
        # After a few real steps the biases and gains have moved away from 0
        # and 1, so the loss of the saved weights also checks where each bias
        # and gain enters the pass (an FfnOnly group normalises with norm2_gain).
        root = MIXED_TREE
        ck, _ = self.run_train(["--eval-every", "1", "--lr", "0.5", "--seq", "16"],
                               ref.genome_json(root, 6, 33), steps=4)
        model = ref.model_with_weights(root, 6, 33, ck)
        moved = [model.out_b, model.final_gain, model.pool[0].bq, model.pool[0].norm1_gain,
                 model.pool[1].b_down, model.pool[1].norm2_gain, model.pool[4].b_up]
        for start, values in zip([0, 1, 0, 1, 0, 1, 0], moved):
            self.assertTrue(np.any(values != start))
        self.assertTrue(np.all(model.pool[1].norm1_gain == 1))
        val = ref.windows(ref.TOY_VAL, ref.toy_vocab(), 16)
        want = float(ref.evaluate(model, val))
        self.assertTrue(math.isclose(float(ck["val_loss"]), want, rel_tol=LOSS_RTOL), (float(ck["val_loss"]), want))
        if os.environ.get("CROSSCHECK_SHOW"):
            print(f"\n  val_loss program {float(ck['val_loss'])!r} reference {want!r}")

    def test_seed_architecture_with_the_default_seed(self):
        ck, out = self.run_train([])
        root = tree("Recursive", depth=2, tied=False, body=tree("DecoderBlock", heads=4, d_ff=96))
        self.check(ck, out, root, 32, DEFAULT_SEED, 32)

    def test_tied_recursion_residual_spans_and_half_blocks(self):
        root = MIXED_TREE
        ck, out = self.run_train(["--seed", "0", "--seq", "16"], ref.genome_json(root, 6, 40))
        self.check(ck, out, root, 6, 0, 16)
        self.assertIn("pool=9 slots=13 ", ck["note"])

    def test_odd_element_counts_and_depth_zero(self):
        # Width 5: every [5, 5] matrix, the [33, 5] embedding and the [5, 33]
        # output have odd counts, so the last pair of each fill drops a value.
        # An untied recursion of depth 0 adds nothing; a tied one adds its body once.
        root = tree("Seq", steps=[
            tree("Recursive", depth=0, tied=False, body=tree("Attention", heads=5)),
            tree("Recursive", depth=0, tied=True, body=tree("DecoderBlock", heads=5, d_ff=3)),
            tree("Attention", heads=1),
            tree("SwiGLU", d_ff=7),
        ])
        ck, out = self.run_train(["--seed", str(2 ** 64 - 1), "--seq", "16"], ref.genome_json(root, 5, 33))
        self.check(ck, out, root, 5, 2 ** 64 - 1, 16)
        self.assertIn("pool=3 slots=3 ", ck["note"])

    def test_tree_without_blocks_gets_one_default_group(self):
        root = tree("Residual", inner="Identity")
        ck, out = self.run_train(["--seed", "7", "--seq", "16"], ref.genome_json(root, 8, 33))
        self.check(ck, out, root, 8, 7, 16)
        self.assertIn("pool=1 slots=1 ", ck["note"])


if __name__ == "__main__":
    unittest.main()
