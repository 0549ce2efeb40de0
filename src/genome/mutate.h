#pragma once
// Mutation: one child genome from one parent, by the first of seven shuffled
// operators that changes the architecture's signature. Every random choice is
// drawn from one generator seeded by the child id and the run seed, so a run
// with the same seed breeds the same children.
#include <array>
#include <cstdint>

#include "genome/genome.h"

namespace q {

// Operator numbers: 0 depth, 1 heads, 2 feed-forward width, 3 nest in a
// recursion, 4 insert an identity, 5 toggle weight tying, 6 wrap in a residual.
inline constexpr std::array<uint32_t, 7> MUTATION_OPERATORS = {0, 1, 2, 3, 4, 5, 6};

// Bounds the evolution run hands to every mutation.
struct MutationLimits {
  uint64_t max_layers = 10;  // largest expanded layer count a child may have
  uint64_t max_heads = 1;    // largest head count operator 1 may choose
  uint64_t d_model = 1;      // width of the run
};

// The largest power of two dividing d_model, capped at 8.
uint64_t max_heads_for(uint64_t d_model);

// Seed of the per-child mutation generator.
inline uint64_t mutation_seed(uint64_t child_id, uint64_t run_seed) { return child_id ^ run_seed ^ 0xABCDEFULL; }

// The child of parent: id child_id, next generation, parent_id set, mutation
// naming the operator taken ("<op>: <before> ⇒ <after>"), a repaired tree, no
// scores. The parent is not modified.
Genome mutate(const Genome& parent, uint64_t child_id, uint64_t run_seed, const MutationLimits& limits);

// Removes one layer from the outermost reachable place (a recursion depth or a
// trailing sequence step); false when nothing could be removed.
bool remove_one_layer(TransformSpec& s);

}  // namespace q
