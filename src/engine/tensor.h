#pragma once
// Tensor: a dense, row-major array of 32-bit floats with a shape, and the CPU
// primitives the model is written with. Every operation returns a fresh tensor
// except add_assign. Shape violations are broken invariants and stop the
// program through fatal().
//
// Order of operations (the engine is compiled with -ffp-contract=off): sums run
// in ascending index order starting from 0.0, a product and its sum are a
// multiply then an add (never fused), square roots and divisions are exact.
// Of these primitives only matmul and matmul_t1 use the thread pool; the split
// is by output rows, so the result does not depend on the number of workers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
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

  // Element (r, c) = data[r * cols + c]; out of range is an internal error.
  float get(size_t r, size_t c) const;
  void set(size_t r, size_t c, float v);

  // Reshapes in place, keeping the buffer's capacity (no allocation when it
  // shrinks or stays); the contents are unspecified afterwards.
  void resize(std::vector<size_t> new_shape);
  void resize(size_t rows, size_t cols);

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// "[4, 8]"
std::string shape_text(std::span<const size_t> shape);

Tensor zeros(std::vector<size_t> shape);

// Element-wise a + b (shapes equal).
Tensor add(const Tensor& a, const Tensor& b);
// a[i] += b[i] (shapes equal).
void add_assign(Tensor& a, const Tensor& b);
// x is [m, n], bias has n values: y[r][c] = x[r][c] + bias[c].
Tensor add_bias(const Tensor& x, std::span<const float> bias);
// y[i] = x[i] * s.
Tensor scale(const Tensor& x, float s);
// x is [m, n] -> [n, m]; a rank-1 tensor of n values is treated as [n, 1].
Tensor transpose(const Tensor& x);
// a is [m, k], b is [k, n] -> [m, n]; stops with "matmul shape mismatch: ..." when k differs.
Tensor matmul(const Tensor& a, const Tensor& b);
// a is [k, m], b is [k, n] -> [m, n] = transpose(a) * b.
Tensor matmul_t1(const Tensor& a, const Tensor& b);
// x is [m, n] -> [n], column sums in ascending row order.
Tensor sum_rows(const Tensor& x);
// Row-wise softmax; a row holding a non-finite value, or whose maximum is at
// most -1e38 (fully masked), becomes all zeros.
Tensor softmax(const Tensor& x);
// x is [m, n], gain has at least n values.
Tensor rmsnorm(const Tensor& x, std::span<const float> gain);
// dy has at least m * n values, x is [m, n]; returns (dx [m, n], dgain [n]).
std::pair<Tensor, std::vector<float>> rmsnorm_backward(std::span<const float> dy, const Tensor& x,
                                                       std::span<const float> gain);
// x is [t, dh]: rotary positions p0 .. p0 + t - 1, element j paired with j + dh/2.
Tensor rope_heads(const Tensor& x, size_t p0);
// g is [t, dh]: the inverse rotation for positions 0 .. t - 1.
Tensor rope_heads_inv(const Tensor& g);
// x is [m, n] -> h tensors [m, n / h]; stops with "split2d: cols {} not divisible by {} heads".
std::vector<Tensor> split2d(const Tensor& x, size_t heads);
// Each input is [m, n_i] -> [m, sum n_i], rows joined in list order.
Tensor concat_heads(std::span<const Tensor> tensors);

// Normal samples of standard deviation sigma (rounded to f32 first) by
// Box-Muller in double precision, in pairs of two 64-bit draws; an odd length
// drops the last pair's second value (its draws are still made).
void normal_fill(std::span<float> out, double sigma, InitRng& rng);
// [rows, cols] normal samples with standard deviation sqrt(2 / (rows + cols)).
Tensor glorot_normal(size_t rows, size_t cols, InitRng& rng);

}  // namespace q
