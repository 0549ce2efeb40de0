#pragma once
// Tensor: a dense, row-major array of 32-bit floats with a shape, the value
// type of the model's weights and activations, and the normal fills that
// initialise weights. The arithmetic on tensors is in engine/kernels.h, on
// raw rows. Shape violations are broken invariants and stop the program
// through fatal().
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/rng.h"

namespace q {

struct Tensor {
  std::vector<float> data;     // elements, row-major
  std::vector<size_t> shape;   // dimensions, outermost first

  Tensor() = default;
  // Checks that the product of the shape (1 when empty) equals data.size():
  // stops with "data len {} != shape {}" otherwise.
  Tensor(std::vector<float> data, std::vector<size_t> shape);

  static Tensor zeros(std::vector<size_t> shape);

  // shape[0]; a rank-0 tensor has no rows (internal error).
  size_t rows() const;
  // The last dimension, 1 for an empty shape.
  size_t cols() const;
  size_t size() const { return data.size(); }

  // Reshapes to [rows, cols] in place, keeping the buffer's capacity (no
  // allocation when it shrinks or stays); the contents are unspecified afterwards.
  void resize(size_t rows, size_t cols);

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// "[4, 8]"
std::string shape_text(std::span<const size_t> shape);

// Normal samples of standard deviation sigma (rounded to f32 first) by
// Box-Muller in double precision, in pairs of two 64-bit draws; an odd length
// drops the last pair's second value (its draws are still made).
void normal_fill(std::span<float> out, double sigma, InitRng& rng);
// [rows, cols] normal samples with standard deviation sqrt(2 / (rows + cols)).
Tensor glorot_normal(size_t rows, size_t cols, InitRng& rng);

}  // namespace q
