#include "engine/tensor.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/error.h"
#include "engine/kernels.h"

namespace q {
namespace {

size_t shape_product(std::span<const size_t> shape) {
  size_t n = 1;
  for (size_t s : shape) n *= s;
  return n;
}

void require_same_shape(const Tensor& a, const Tensor& b, const char* op) {
  if (a.shape != b.shape || a.data.size() != b.data.size())
    fatal(fmt::format("{}: shape mismatch {} vs {}", op, shape_text(a.shape), shape_text(b.shape)));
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

Tensor zeros(std::vector<size_t> shape) { return Tensor::zeros(std::move(shape)); }

size_t Tensor::rows() const {
  if (shape.empty()) fatal("rows of a rank-0 tensor");
  return shape[0];
}

size_t Tensor::cols() const { return shape.empty() ? 1 : shape.back(); }

float Tensor::get(size_t r, size_t c) const {
  const size_t i = r * cols() + c;
  if (i >= data.size()) fatal(fmt::format("tensor index ({}, {}) out of range for shape {}", r, c, shape_text(shape)));
  return data[i];
}

void Tensor::set(size_t r, size_t c, float v) {
  const size_t i = r * cols() + c;
  if (i >= data.size()) fatal(fmt::format("tensor index ({}, {}) out of range for shape {}", r, c, shape_text(shape)));
  data[i] = v;
}

void Tensor::resize(std::vector<size_t> new_shape) {
  data.resize(shape_product(new_shape));
  shape = std::move(new_shape);
}

void Tensor::resize(size_t r, size_t c) {
  data.resize(r * c);
  if (shape.size() == 2) {
    shape[0] = r;
    shape[1] = c;
  } else {
    shape = {r, c};
  }
}

Tensor add(const Tensor& a, const Tensor& b) {
  require_same_shape(a, b, "add");
  Tensor y;
  y.shape = a.shape;
  y.data.resize(a.data.size());
  kern::add(y.data.data(), a.data.data(), b.data.data(), a.data.size());
  return y;
}

void add_assign(Tensor& a, const Tensor& b) {
  require_same_shape(a, b, "add_assign");
  kern::add(a.data.data(), a.data.data(), b.data.data(), a.data.size());
}

Tensor add_bias(const Tensor& x, std::span<const float> bias) {
  const size_t n = x.cols();
  if (bias.size() != n) fatal(fmt::format("add_bias: {} cols but {} bias values", n, bias.size()));
  Tensor y = x;
  for (size_t i = 0; i < y.data.size(); ++i) y.data[i] = y.data[i] + bias[i % n];
  return y;
}

Tensor scale(const Tensor& x, float s) {
  Tensor y = x;
  kern::scale(y.data.data(), s, y.data.size());
  return y;
}

Tensor transpose(const Tensor& x) {
  if (x.shape.empty()) fatal("transpose of a rank-0 tensor");
  const size_t m = x.shape.size() >= 2 ? x.shape[0] : x.shape[0];
  const size_t n = x.shape.size() >= 2 ? x.cols() : 1;
  Tensor y;
  y.shape = {n, m};
  y.data.resize(x.data.size());
  kern::transpose(y.data.data(), x.data.data(), m, n);
  return y;
}

Tensor matmul(const Tensor& a, const Tensor& b) {
  if (a.shape.empty() || b.shape.empty() || a.cols() != b.rows())
    fatal(fmt::format("matmul shape mismatch: {} x {}", shape_text(a.shape), shape_text(b.shape)));
  const size_t m = a.rows(), k = a.cols(), n = b.cols();
  Tensor y = Tensor::zeros({m, n});
  kern::matmul(y.data.data(), a.data.data(), b.data.data(), m, k, n);
  return y;
}

Tensor matmul_t1(const Tensor& a, const Tensor& b) {
  if (a.shape.empty() || b.shape.empty() || a.rows() != b.rows())
    fatal(fmt::format("matmul_t1 shape mismatch: {} x {}", shape_text(a.shape), shape_text(b.shape)));
  const size_t k = a.rows(), m = a.cols(), n = b.cols();
  Tensor y = Tensor::zeros({m, n});
  kern::matmul_t1(y.data.data(), a.data.data(), b.data.data(), k, m, n);
  return y;
}

Tensor sum_rows(const Tensor& x) {
  const size_t n = x.cols();
  const size_t m = n == 0 ? 0 : x.data.size() / n;
  Tensor y = Tensor::zeros({n});
  kern::sum_rows(y.data.data(), x.data.data(), m, n, false);
  return y;
}

Tensor softmax(const Tensor& x) {
  const size_t n = x.cols();
  const size_t m = n == 0 ? 0 : x.data.size() / n;
  Tensor y;
  y.shape = x.shape;
  y.data.resize(x.data.size());
  kern::softmax_rows(y.data.data(), x.data.data(), m, n);
  return y;
}

Tensor rmsnorm(const Tensor& x, std::span<const float> gain) {
  const size_t n = x.cols();
  if (gain.size() < n) fatal(fmt::format("rmsnorm: {} cols but {} gain values", n, gain.size()));
  const size_t m = n == 0 ? 0 : x.data.size() / n;
  Tensor y;
  y.shape = x.shape;
  y.data.resize(x.data.size());
  kern::rmsnorm_forward(y.data.data(), x.data.data(), gain.data(), m, n);
  return y;
}

std::pair<Tensor, std::vector<float>> rmsnorm_backward(std::span<const float> dy, const Tensor& x,
                                                       std::span<const float> gain) {
  const size_t n = x.cols();
  const size_t m = n == 0 ? 0 : x.data.size() / n;
  if (dy.size() < m * n) fatal(fmt::format("rmsnorm_backward: {} gradient values for {} inputs", dy.size(), m * n));
  if (gain.size() < n) fatal(fmt::format("rmsnorm_backward: {} cols but {} gain values", n, gain.size()));
  Tensor dx;
  dx.shape = x.shape;
  dx.data.resize(x.data.size());
  std::vector<float> dgain(n);
  kern::rmsnorm_backward(dx.data.data(), dgain.data(), dy.data(), x.data.data(), gain.data(), m, n);
  return {std::move(dx), std::move(dgain)};
}

Tensor rope_heads(const Tensor& x, size_t p0) {
  const size_t dh = x.cols();
  const size_t t = dh == 0 ? 0 : x.data.size() / dh;
  Tensor y;
  y.shape = x.shape;
  y.data.resize(x.data.size());
  kern::rope_rows(y.data.data(), x.data.data(), t, dh, p0, false);
  return y;
}

Tensor rope_heads_inv(const Tensor& g) {
  const size_t dh = g.cols();
  const size_t t = dh == 0 ? 0 : g.data.size() / dh;
  Tensor y;
  y.shape = g.shape;
  y.data.resize(g.data.size());
  kern::rope_rows(y.data.data(), g.data.data(), t, dh, 0, true);
  return y;
}

std::vector<Tensor> split2d(const Tensor& x, size_t heads) {
  const size_t n = x.cols();
  if (heads == 0 || n % heads != 0) fatal(fmt::format("split2d: cols {} not divisible by {} heads", n, heads));
  const size_t m = x.rows(), dh = n / heads;
  std::vector<Tensor> out;
  out.reserve(heads);
  for (size_t h = 0; h < heads; ++h) {
    Tensor t = Tensor::zeros({m, dh});
    for (size_t r = 0; r < m; ++r)
      for (size_t c = 0; c < dh; ++c) t.data[r * dh + c] = x.data[r * n + h * dh + c];
    out.push_back(std::move(t));
  }
  return out;
}

Tensor concat_heads(std::span<const Tensor> tensors) {
  if (tensors.empty()) fatal("assertion failed: !tensors.is_empty()");
  const size_t m = tensors[0].rows();
  size_t n = 0;
  for (const Tensor& t : tensors) {
    if (t.rows() != m) fatal(fmt::format("concat_heads: rows {} != {}", t.rows(), m));
    n += t.cols();
  }
  Tensor y = Tensor::zeros({m, n});
  for (size_t r = 0; r < m; ++r) {
    size_t c0 = 0;
    for (const Tensor& t : tensors) {
      const size_t w = t.cols();
      for (size_t c = 0; c < w; ++c) y.data[r * n + c0 + c] = t.data[r * w + c];
      c0 += w;
    }
  }
  return y;
}

void normal_fill(std::span<float> out, double sigma, InitRng& rng) {
  const double s = static_cast<double>(static_cast<float>(sigma));
  for (size_t i = 0; i < out.size(); i += 2) {
    const double u1 = rng.next_unit_f64();
    const double u2 = rng.next_unit_f64();
    const double r = std::sqrt(-2.0 * std::log(std::max(u1, 1e-10))) * s;
    const double a = u2 * 6.283185307179586;
    out[i] = static_cast<float>(std::cos(a) * r);
    if (i + 1 < out.size()) out[i + 1] = static_cast<float>(r * std::sin(a));
  }
}

Tensor glorot_normal(size_t rows, size_t cols, InitRng& rng) {
  Tensor t = Tensor::zeros({rows, cols});
  const double sigma = std::sqrt(2.0 / static_cast<double>(rows + cols));
  normal_fill(t.data, sigma, rng);
  return t;
}

}  // namespace q
