// The kernels' entry points: each forwards to the instruction-set build in
// use (engine/kernels/table.h); the products also share their rows out on
// the pool. The few kernels that are not worth a build per instruction set
// (tables of angles, the double-precision sum of squares) live here.
#include "engine/kernels.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/kernels/table.h"
#include "engine/pool.h"

namespace q::kern {
namespace {

// Returns before any work when there are no output rows or columns; k == 0 still runs, so each
// output gets the epilogue of an empty sum. The multiply-add routine of the build in use is read
// once and used for either path.
void run(const MmArgs& g, size_t m, bool shared) {
  if (m == 0 || g.n == 0) return;
  const auto mm_rows = table().mm_rows;
  if (!shared) {
    mm_rows(g, 0, m);
    return;
  }
  // The second argument is the product's multiply-add count, m * k * n (4 * 8 * 8 = 256 for a 4 x
  // 8 by 8 x 8 product). Each row range [i0, i1) a worker gets goes to mm_rows on its own, writing
  // only those rows of out.
  parallel_rows(m, m * g.k * g.n, [&](size_t i0, size_t i1) { mm_rows(g, i0, i1); });
}

// Each thread has its own buffer, so nt calls running on different workers never share one. It
// only grows and keeps its capacity across calls.
std::vector<float>& transpose_scratch() {
  thread_local std::vector<float> buf;
  return buf;
}

// b [n, k] with rows ldb apart is transposed into per-thread scratch first.
void nt(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t m, size_t k,
        size_t n, Epilogue epi, const float* bias, float s, bool shared, Causal tri = Causal::None) {
  std::vector<float>& bt = transpose_scratch();
  // b's transpose bt needs k * n floats; a smaller buffer is enlarged, a larger one is reused as
  // is.
  if (bt.size() < k * n) bt.resize(k * n);
  // When ldb == k, b is a contiguous [n, k] block and the table's transpose applies; otherwise
  // rows ldb apart are gathered one element at a time. Either way bt[c * n + r] = b[r][c], so bt
  // is [k, n] with rows n apart.
  if (ldb == k) {
    transpose(bt.data(), b, n, k);
  } else {
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < k; ++c) bt[c * n + r] = b[r * ldb + c];
  }
  // a keeps its row step lda and inner step 1, and bt is read with row step n, so the transposed
  // product runs as a plain one.
  run(MmArgs{out, a, bt.data(), bias, k, n, lda, 1, epi, n, ldo, s, tri}, m, shared);
}

}  // namespace

// ---- products ----

void matmul(float* out, const float* a, const float* b, size_t m, size_t k, size_t n, Epilogue epi,
            const float* bias, bool shared, const float* residual) {
  // a's row step is k and its inner step 1; b's and out's rows are both n floats apart, with scale
  // 1.
  run(MmArgs{out, a, b, bias, k, n, k, 1, epi, n, n, 1.0f, Causal::None, residual}, m, shared);
}
void matmul_t1(float* out, const float* a, const float* b, size_t k, size_t m, size_t n, Epilogue epi,
               const float* bias, bool shared) {
  // The two steps are swapped so that a [k, m] is read as its transpose without a copy: a^T[i][j]
  // sits at a + i + j * m. With m = 2, element a^T[1][2] is a[5].
  run(MmArgs{out, a, b, bias, k, n, 1, m, epi, n, n, 1.0f}, m, shared);
}
void matmul_nt(float* out, const float* a, const float* b, size_t m, size_t k, size_t n, Epilogue epi,
               const float* bias, bool shared) {
  // Whole matrices: a and b rows are both k apart and out rows n apart, so the contiguous
  // transpose path is taken.
  nt(out, n, a, k, b, k, m, k, n, epi, bias, 1.0f, shared);
}

void matmul_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t m,
                size_t k, size_t n, Epilogue epi, float s, bool shared, Causal tri) {
  // bias is null here, so only the epilogues that read no bias fit these sub-matrix products.
  run(MmArgs{out, a, b, nullptr, k, n, lda, 1, epi, ldb, ldo, s, tri}, m, shared);
}
void matmul_t1_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t k,
                   size_t m, size_t n, Epilogue epi, float s, bool shared, Causal tri) {
  // a [k, m] is read transposed: row step 1, inner step lda.
  run(MmArgs{out, a, b, nullptr, k, n, 1, lda, epi, ldb, ldo, s, tri}, m, shared);
}
void matmul_nt_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t m,
                   size_t k, size_t n, Epilogue epi, float s, bool shared, Causal tri) {
  // tri applies to the product after b's sub-matrix is transposed into scratch.
  nt(out, ldo, a, lda, b, ldb, m, k, n, epi, nullptr, s, shared, tri);
}

void transpose(float* out, const float* x, size_t m, size_t n) { table().transpose(out, x, m, n); }

double product_peak_gflops(double seconds) {
  using Clock = std::chrono::steady_clock;
  // Each worker runs the build's chain loop in chunks of 16384 iterations, adding the operation
  // count it returns to its own slot of flops, so no two workers write the same value.
  const auto loop = table().mul_add_loop;
  const size_t workers = pool_threads();
  std::vector<double> flops(workers, 0.0);
  const Clock::time_point start = Clock::now();
  // seconds becomes the clock's own duration; 0.02 gives 20 ms.
  const Clock::duration span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // The clock is checked only between chunks, so each worker may run one chunk past span. elapsed
  // is measured after all workers finish and includes that overrun.
  parallel_tasks(workers, [&](size_t w) {
    while (Clock::now() - start < span) flops[w] += loop(size_t{1} << 14);
  });
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double total = 0.0;
  for (double f : flops) total += f;
  // Operations per second in billions: 4e9 operations over 0.02 s give 200. A zero elapsed time
  // gives 0 rather than a division by zero.
  return elapsed > 0 ? total / elapsed / 1e9 : 0.0;
}

// ---- softmax and loss ----

void exp_row(float* out, const float* x, size_t n) { table().exp_row(out, x, n); }

float exp_f32(float x) {
  float y;
  // A single value goes through the row kernel so that the scalar and row exponentials round
  // alike.
  exp_row(&y, &x, 1);
  return y;
}

void xent_rows(float* dl, float* e, const float* x, const size_t* rows, const size_t* y, size_t n, size_t v,
               float r, float* term, bool* bad) {
  table().xent_rows(dl, e, x, rows, y, n, v, r, term, bad);
}

void xent_cols(float* dlt, const float* xt, const size_t* y, size_t t, size_t v, float r, float* term, bool* bad) {
  thread_local std::vector<float> pad;
  // Scratch of 16 * v floats is made only when t is not a multiple of 16 (t = 40 leaves 8).
  // Otherwise the pointer passed may be null if this thread never grew it.
  if (t % 16 != 0 && pad.size() < v * 16) pad.resize(v * 16);
  table().xent_cols(dlt, xt, y, t, v, r, term, bad, pad.data());
}

void row_sums_acc(float* out, const float* x, size_t m, size_t n) { table().row_sums_acc(out, x, m, n); }
void softmax_rows(float* out, const float* x, size_t m, size_t n) { table().softmax_rows(out, x, m, n); }
void softmax_causal_rows(float* out, const float* x, size_t t) { table().softmax_causal_rows(out, x, t); }
void softmax_grad_rows(float* ds, const float* p, size_t t) { table().softmax_grad_rows(ds, p, t); }
void softmax_grad_causal_rows(float* ds, const float* p, size_t t) { table().softmax_grad_causal_rows(ds, p, t); }

// ---- norms and SwiGLU ----

float silu(float v) {
  // A NaN fails both comparisons and reaches the formula.
  if (v > 20.0f) return v;
  if (v < -20.0f) return 0.0f;
  return v / (exp_f32(-v) + 1.0f);
}

void swiglu_forward(float* hidden, const float* gate, const float* up, size_t n, float* neg_exp) {
  table().swiglu_forward(hidden, gate, up, n, neg_exp);
}

void swiglu_backward(float* dgate, float* dup, const float* dhidden, const float* gate, const float* up,
                     size_t n, const float* neg_exp) {
  table().swiglu_backward(dgate, dup, dhidden, gate, up, n, neg_exp);
}

void rmsnorm_forward(float* y, const float* x, const float* gain, size_t m, size_t n) {
  table().rmsnorm_forward(y, x, gain, m, n);
}

void rmsnorm_backward(float* dx, float* dgain, const float* dy, const float* x, const float* gain, size_t m,
                      size_t n, const float* addend) {
  table().rmsnorm_backward(dx, dgain, dy, x, gain, m, n, addend);
}

// ---- rotary positions ----

void rope_table(float* cs, float* sn, size_t t, size_t dh, size_t p0) {
  const size_t half = dh / 2;
  const float dhf = static_cast<float>(dh);
  for (size_t j = 0; j < half; ++j) {
    // The frequency depends only on j, so it is computed once per column pair. With dh = 8 and j =
    // 1 it is 10000^0.25 = 10, and position 5 gets angle 0.5.
    const float freq = std::pow(10000.0f, static_cast<float>(2 * j) / dhf);
    for (size_t i = 0; i < t; ++i) {
      const float angle = static_cast<float>(p0 + i) / freq;
      // Tables are [t, dh/2]: position i, pair j at i * half + j.
      cs[i * half + j] = std::cos(angle);
      sn[i * half + j] = std::sin(angle);
    }
  }
}

void rope_apply(float* y, const float* x, size_t t, size_t dh, const float* cs, const float* sn, bool inverse) {
  rope_apply_sub(y, dh, x, dh, t, dh, cs, sn, inverse);
}

void rope_apply_sub(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t dh, const float* cs,
                    const float* sn, bool inverse) {
  table().rope_apply_sub(y, ldy, x, ldx, t, dh, cs, sn, inverse);
}

void rope_all_heads_table(float* a, float* b, const float* cs, const float* sn, size_t t, size_t d, size_t dh) {
  const size_t half = dh / 2;
  for (size_t i = 0; i < t; ++i)
    for (size_t c = 0; c < d; ++c) {
      // j is the column within its head and jj its pair index. With dh = 4, column 5 has j = 1, jj
      // = 1 and b = -sn, while column 6 has j = 2, jj = 0 and b = +sn.
      const size_t j = c % dh, jj = j < half ? j : j - half;
      a[i * d + c] = cs[i * half + jj];
      b[i * d + c] = j < half ? -sn[i * half + jj] : sn[i * half + jj];
    }
}

void rope_all_heads(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t d, size_t dh, const float* a,
                    const float* b, bool inverse) {
  // Head widths that need the padded row (see the kernel) get it per thread,
  // with the lane choice kept for the last (d, dh) seen.
  thread_local std::vector<float> pad;
  thread_local std::vector<int32_t> lower;
  thread_local size_t lower_d = 0, lower_dh = 0;
  const size_t half = dh / 2;
  // dh = 48 (half 24) needs the padded row; dh = 32 or 64 (half 16 or 32) and the four widths
  // listed do not.
  const bool in_vector = dh == 2 || dh == 4 || dh == 8 || dh == 16;
  const bool padded = !in_vector && half % 16 != 0;
  if (padded) {
    const size_t width = d + 2 * half + 16;
    // assign refills the whole row with zeros each time it grows; a row that is already wide
    // enough keeps its contents.
    if (pad.size() < width) pad.assign(width, 0.0f);
    if (lower_d != d || lower_dh != dh) {
      lower.resize(d + 16);
      // d + 16 lane flags: -1 for the first half of each head, 0 for the second. With dh = 6,
      // columns 0..2 get -1 and columns 3..5 get 0.
      for (size_t c = 0; c < d + 16; ++c) lower[c] = c % dh < half ? -1 : 0;
      lower_d = d;
      lower_dh = dh;
    }
  }
  // Head widths that need no padding get null for both scratch pointers.
  table().rope_all_heads(y, ldy, x, ldx, t, d, dh, a, b, inverse, padded ? pad.data() : nullptr,
                         padded ? lower.data() : nullptr);
}

// ---- element-wise ----

double sum_squares(const float* x, size_t n) {
  // Eight interleaved double-precision sums, combined at the end: a fixed
  // order, whatever the thread count.
  double acc[8] = {};
  size_t i = 0;
  // Lane l takes the elements i + l. Leftover elements are added to acc[0], so n = 10 sends x[8]
  // and x[9] there after x[0].
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) acc[l] += static_cast<double>(x[i + l]) * static_cast<double>(x[i + l]);
  for (; i < n; ++i) acc[0] += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  double s = 0.0;
  // Lanes are combined 0 to 7 in order, so the result depends only on x and n.
  for (int l = 0; l < 8; ++l) s += acc[l];
  return s;
}

float max_abs(const float* x, size_t n) { return table().max_abs(x, n); }
void add(float* out, const float* a, const float* b, size_t n) { table().add(out, a, b, n); }
void scale(float* x, float s, size_t n) { table().scale(x, s, n); }
void sum_rows(float* out, const float* x, size_t m, size_t n, bool accumulate) {
  table().sum_rows(out, x, m, n, accumulate);
}

// ---- decoding and sampling ----

void matvec_ld(float* out, const float* a, const float* b, size_t k, size_t ldb, size_t n, const float* bias) {
  table().matvec_ld(out, a, b, k, ldb, n, bias);
}
void key_scores(float* out, const float* q, KeyTileView kt, size_t dh, float factor) {
  table().key_scores(out, q, kt, dh, factor);
}
bool weighted_values(float* out, const float* p, const float* const* values, size_t h, size_t r, size_t dh) {
  return table().weighted_values(out, p, values, h, r, dh);
}
float largest(const float* x, size_t n) { return table().largest(x, n); }
size_t first_above(const float* w, size_t i, size_t n, float floor) { return table().first_above(w, i, n, floor); }
size_t lane_group_maxima(float* out, const float* w, size_t n) { return table().lane_group_maxima(out, w, n); }
void finite_or_lowest(float* w, const float* row, size_t n) { table().finite_or_lowest(w, row, n); }
void weights_from(float* w, const float* row, size_t n, float m, float inv, float not_candidate) {
  table().weights_from(w, row, n, m, inv, not_candidate);
}

}  // namespace q::kern
