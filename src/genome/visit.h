#pragma once
// Helpers for walking the transform tree with std::visit.
#include <memory>

#include "genome/genome.h"

namespace q::genome_detail {

// Builds one visitor out of several lambdas.
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

// A child pointer of Residual or Recursive; an empty one (never made by this
// module, only by a moved-from node) reads as Identity.
inline const TransformSpec& child(const std::unique_ptr<TransformSpec>& p) {
  static const TransformSpec kIdentity;
  return p ? *p : kIdentity;
}

}  // namespace q::genome_detail
