/*
 * Provides short wrappers over the TransformSpec factories so engine tests can write architecture
 * trees inline. genome() wraps a root tree in a Genome with id 1, the given width and vocabulary
 * size, and max_seq fixed at 64.
 */
#pragma once
// Short builders for the architecture trees and genomes of the engine tests.
#include <utility>
#include <vector>

#include "genome/genome.h"

namespace q::test {

inline TransformSpec att(uint64_t h) { return TransformSpec::attention(h); }
inline TransformSpec ffn(uint64_t f) { return TransformSpec::swiglu(f); }
inline TransformSpec blk(uint64_t h, uint64_t f) { return TransformSpec::decoder_block(h, f); }
inline TransformSpec res(TransformSpec s) { return TransformSpec::residual(std::move(s)); }
inline TransformSpec rec(uint64_t depth, bool tied, TransformSpec s) {
  return TransformSpec::recursive(depth, tied, std::move(s));
}
inline TransformSpec seq(std::vector<TransformSpec> s) { return TransformSpec::seq(std::move(s)); }

inline Genome genome(size_t d, size_t vocab, TransformSpec root) {
  Genome g;
  g.id = 1;
  g.d_model = d;
  g.vocab_size = vocab;
  g.max_seq = 64;
  g.root = std::move(root);
  return g;
}

}  // namespace q::test
