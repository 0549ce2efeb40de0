/*
 * Implements Tensor's length check, zero construction, in-place reshape and the Box-Muller weight
 * fills. shape_product multiplies the dimensions, giving 1 for rank 0, and both the constructor
 * and zeros size data by it.
 */
#include "engine/tensor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"

namespace q {
namespace {

size_t shape_product(std::span<const size_t> shape) {
  size_t n = 1;
  for (size_t s : shape) n *= s;
  return n;
}

}  // namespace

std::string shape_text(std::span<const size_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

Tensor::Tensor(std::vector<float> d, std::vector<size_t> s) : data(std::move(d)), shape(std::move(s)) {
  if (shape_product(shape) != data.size())
    fatal(fmt::format("data len {} != shape {}", data.size(), shape_text(shape)));
}

Tensor Tensor::zeros(std::vector<size_t> shape) {
  Tensor t;
  t.data.assign(shape_product(shape), 0.0f);
  t.shape = std::move(shape);
  return t;
}

size_t Tensor::rows() const {
  if (shape.empty()) fatal("rows of a rank-0 tensor");
  return shape[0];
}

size_t Tensor::cols() const { return shape.empty() ? 1 : shape.back(); }

void Tensor::resize(size_t r, size_t c) {
  // Only data's length changes. Values that remain keep their positions in memory, so after a
  // change of column count they no longer line up with the new rows.
  data.resize(r * c);
  if (shape.size() == 2) {
    shape[0] = r;
    shape[1] = c;
  } else {
    shape = {r, c};
  }
}

void normal_fill(std::span<float> out, double sigma, InitRng& rng) {
  // Sigma is rounded through float first, so glorot_normal and a caller passing the same f32 sigma
  // draw identical samples.
  const double s = static_cast<double>(static_cast<float>(sigma));
  for (size_t i = 0; i < out.size(); i += 2) {
    const double u1 = rng.next_unit_f64();
    const double u2 = rng.next_unit_f64();
    // u1 is clamped at 1e-10, so a zero draw gives a finite radius of at most about 6.79 sigma
    // instead of log(0).
    const double r = std::sqrt(-2.0 * std::log(std::max(u1, 1e-10))) * s;
    const double a = u2 * 6.283185307179586;
    out[i] = static_cast<float>(std::cos(a) * r);
    if (i + 1 < out.size()) out[i + 1] = static_cast<float>(r * std::sin(a));
  }
}

Tensor glorot_normal(size_t rows, size_t cols, InitRng& rng) {
  Tensor t = Tensor::zeros({rows, cols});
  // Example: 3 rows and 5 columns give sigma = sqrt(2/8) = 0.5.
  const double sigma = std::sqrt(2.0 / static_cast<double>(rows + cols));
  normal_fill(t.data, sigma, rng);
  return t;
}

}  // namespace q
