#include "genome/mutate.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/rng.h"

namespace q {

namespace {

// Recursive nodes in pre-order: a node before its body, sequence steps left to
// right, through a residual to its inner node.
void collect_recursive(TransformSpec& s, std::vector<TransformSpec*>& out) {
  if (s.is<tnode::Recursive>()) {
    out.push_back(&s);
    collect_recursive(*s.as<tnode::Recursive>().body, out);
  } else if (s.is<tnode::Residual>()) {
    collect_recursive(*s.as<tnode::Residual>().inner, out);
  } else if (s.is<tnode::Seq>()) {
    for (auto& step : s.as<tnode::Seq>().steps) collect_recursive(step, out);
  }
}

// The first decoder block in depth-first order, or null.
tnode::DecoderBlock* first_block(TransformSpec& s) {
  if (s.is<tnode::DecoderBlock>()) return &s.as<tnode::DecoderBlock>();
  if (s.is<tnode::Residual>()) return first_block(*s.as<tnode::Residual>().inner);
  if (s.is<tnode::Recursive>()) return first_block(*s.as<tnode::Recursive>().body);
  if (s.is<tnode::Seq>()) {
    for (auto& step : s.as<tnode::Seq>().steps) {
      if (auto* b = first_block(step)) return b;
    }
  }
  return nullptr;
}

// Walks down through residuals and recursions, and into a uniformly chosen
// step of each sequence; stops at any other node or at an empty sequence.
TransformSpec& random_descent(TransformSpec& root, InitRng& rng) {
  TransformSpec* s = &root;
  for (;;) {
    if (s->is<tnode::Residual>()) {
      s = s->as<tnode::Residual>().inner.get();
    } else if (s->is<tnode::Recursive>()) {
      s = s->as<tnode::Recursive>().body.get();
    } else if (s->is<tnode::Seq>() && !s->as<tnode::Seq>().steps.empty()) {
      auto& steps = s->as<tnode::Seq>().steps;
      s = &steps[rng.below(steps.size())];
    } else {
      return *s;
    }
  }
}

// Applies operator op to tree (a fresh copy of the parent's root); returns the
// operator text.
std::string apply_operator(uint32_t op, TransformSpec& tree, InitRng& rng, const MutationLimits& lim) {
  switch (op) {
    case 0: {  // recursion depth one up or down, or wrap the root in a recursion
      std::vector<TransformSpec*> recs;
      collect_recursive(tree, recs);
      if (recs.empty()) {
        const uint64_t depth = 2 + rng.below(3);
        const bool tied = rng.coin();
        tree = TransformSpec::recursive(depth, tied, std::move(tree));
        return "wrap_root_recursive";
      }
      auto& r = recs[rng.below(recs.size())]->as<tnode::Recursive>();
      const uint64_t d = r.depth;
      // Saturating step, kept within 1 … 8.
      const uint64_t moved = rng.coin() ? (d >= 8 ? 8 : d + 1) : (d <= 1 ? 1 : d - 1);
      r.depth = std::clamp<uint64_t>(moved, 1, 8);
      return fmt::format("depth→{}", r.depth);
    }
    case 1: {  // head count of the first decoder block
      auto* b = first_block(tree);
      if (!b) return "heads_noop";
      std::vector<uint64_t> candidates;
      for (uint64_t h = 1; h <= lim.max_heads; h *= 2) {
        if (lim.d_model % h == 0) candidates.push_back(h);
      }
      if (candidates.empty()) candidates.push_back(1);
      b->heads = candidates[rng.below(candidates.size())];
      return fmt::format("heads→{}", b->heads);
    }
    case 2: {  // feed-forward width of the first decoder block
      auto* b = first_block(tree);
      if (!b) return "ffn_noop";
      b->d_ff = (2 + rng.below(3)) * lim.d_model;
      return fmt::format("ffn→{}", b->d_ff);
    }
    case 3: {  // put a decoder block inside a new recursion
      TransformSpec& at = random_descent(tree, rng);
      if (at.is<tnode::DecoderBlock>()) {
        const uint64_t depth = 2 + rng.below(2);
        const bool tied = rng.chance_below(chance_threshold(0.4));
        at = TransformSpec::recursive(depth, tied, std::move(at));
      }
      return "nest_recursive";
    }
    case 4: {  // an identity step at the first node below the wrappers
      TransformSpec* s = &tree;
      while (s->is<tnode::Residual>() || s->is<tnode::Recursive>()) {
        s = s->is<tnode::Residual>() ? s->as<tnode::Residual>().inner.get() : s->as<tnode::Recursive>().body.get();
      }
      if (s->is<tnode::Seq>()) {
        auto& steps = s->as<tnode::Seq>().steps;
        const uint64_t pos = rng.below(steps.size() + 1);
        steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(pos), TransformSpec::identity());
      } else {
        std::vector<TransformSpec> steps;
        steps.push_back(TransformSpec::identity());
        steps.push_back(std::move(*s));
        *s = TransformSpec::seq(std::move(steps));
      }
      return "insert_identity";
    }
    case 5: {  // flip the weight tying of one recursion
      std::vector<TransformSpec*> recs;
      collect_recursive(tree, recs);
      if (recs.empty()) return "toggle_noop";
      auto& r = recs[rng.below(recs.size())]->as<tnode::Recursive>();
      r.tied = !r.tied;
      return fmt::format("tied→{}", r.tied ? "true" : "false");
    }
    case 6: {  // a skip connection around one block
      TransformSpec& at = random_descent(tree, rng);
      if (at.is<tnode::Attention>() || at.is<tnode::SwiGLU>() || at.is<tnode::DecoderBlock>()) {
        at = TransformSpec::residual(std::move(at));
      }
      return "wrap_residual";
    }
    default:
      fatal("unknown mutation operator");
  }
}

void repair(TransformSpec& tree, const MutationLimits& lim) {
  if (!heads_divide(tree, lim.d_model)) fit_heads(tree, lim.d_model);
  while (expanded_layers(tree) > lim.max_layers) {
    if (!remove_one_layer(tree)) break;
  }
  if (expanded_layers(tree) == 0) {
    const uint64_t d = lim.d_model;
    tree = TransformSpec::recursive(1, false, TransformSpec::decoder_block(default_heads(d), default_ffn_width(d)));
  }
}

}  // namespace

uint64_t max_heads_for(uint64_t d_model) {
  if (d_model % 8 == 0) return 8;
  if (d_model % 4 == 0) return 4;
  if (d_model % 2 == 0) return 2;
  return 1;
}

bool remove_one_layer(TransformSpec& s) {
  TransformSpec* at = &s;
  for (;;) {
    if (at->is<tnode::Recursive>()) {
      auto& r = at->as<tnode::Recursive>();
      if (r.depth > 1) {
        r.depth -= 1;
        return true;
      }
      at = r.body.get();
    } else if (at->is<tnode::Seq>()) {
      auto& steps = at->as<tnode::Seq>().steps;
      if (steps.size() > 1) {
        steps.pop_back();
        return true;
      }
      if (steps.empty()) return false;
      at = &steps.front();
    } else if (at->is<tnode::Residual>()) {
      at = at->as<tnode::Residual>().inner.get();
    } else {
      return false;
    }
  }
}

Genome mutate(const Genome& parent, uint64_t child_id, uint64_t run_seed, const MutationLimits& limits) {
  InitRng rng(mutation_seed(child_id, run_seed));
  auto order = MUTATION_OPERATORS;
  for (size_t n = order.size(); n >= 2; --n) {
    const uint64_t j = rng.below(n);
    std::swap(order[n - 1], order[j]);
  }

  const std::string before = display(parent.root);
  const std::string signature = arch_signature(parent.root);

  TransformSpec taken_tree;
  std::string taken_text;
  for (uint32_t op : order) {
    TransformSpec tree = parent.root;
    const std::string op_text = apply_operator(op, tree, rng, limits);
    repair(tree, limits);
    // The text shows the tree that is kept: after the repairs, which may undo
    // part of what the operator did (fewer layers, other heads).
    std::string text = fmt::format("{}: {} ⇒ {}", op_text, before, display(tree));
    const bool changed = arch_signature(tree) != signature;
    // An unchanged architecture is only the fallback: the last one tried wins
    // when no operator changes anything.
    taken_tree = std::move(tree);
    taken_text = std::move(text);
    if (changed) break;
  }

  Genome child;
  child.id = child_id;
  child.generation = parent.generation + 1;
  child.d_model = parent.d_model;
  child.vocab_size = parent.vocab_size;
  child.max_seq = parent.max_seq;
  child.root = std::move(taken_tree);
  child.parent_id = parent.id;
  child.mutation = std::move(taken_text);
  return child;
}

}  // namespace q
