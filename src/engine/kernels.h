#pragma once
// Raw row-major kernels shared by the tensor primitives, the forward pass and
// the backward pass. Every output element sees the order of operations of the
// plain loops it replaces: products summed over the inner index in ascending
// order starting from 0.0, each term a multiply then an add. Vector paths for
// AVX-512 and AVX2 are picked at run time; they only spread independent output
// elements over vector lanes, so every path gives the same bits.
#include <cstddef>

namespace q::kern {

// Which part of a product a causal attention pass needs, row i of the output
// against inner index or column j: everything (None), the inner indices
// j <= i only (InnerUpToRow, for a product with masked probabilities on the
// left), j >= i only (InnerFromRow, for a product with them transposed on the
// left), or the output columns j <= i only (ColsUpToRow, for scores whose
// masked half is never read). The kernels work in register blocks of rows, so
// a block may still take some of the skipped terms or columns. A skipped term
// must be zero times a finite value: it would add a signed zero to a sum that
// started at 0.0, which changes nothing, so the skipped and the full product
// give the same bits. With ColsUpToRow, columns past a row's block are not
// written.
enum class Causal { None, InnerUpToRow, InnerFromRow, ColsUpToRow };

// What a product does with its finished sums.
enum class Epilogue {
  Store,       // out = sum
  StoreBias,   // out = sum + bias[c]
  StoreRowBias,  // out = sum + bias[i] (the bias of the output row)
  Accumulate,  // out = out + sum
  StoreScaled,  // out = sum * s (the scale of a sub-matrix product)
  StoreBiasResidual,  // out = residual[i][c] + (sum + bias[c]) (a residual connection's add)
};

// out [m, n] from a [m, k] and b [k, n]: sum over j of a[i][j] * b[j][c].
// With shared, rows are shared out on the pool when the product is large
// enough; without, the product stays on the calling thread (for callers that
// already run one task per worker).
// residual [m, n] is read by Epilogue::StoreBiasResidual only.
void matmul(float* out, const float* a, const float* b, size_t m, size_t k, size_t n,
            Epilogue epi = Epilogue::Store, const float* bias = nullptr, bool shared = true,
            const float* residual = nullptr);
// out [m, n] from a [k, m] and b [k, n]: sum over j of a[j][i] * b[j][c].
void matmul_t1(float* out, const float* a, const float* b, size_t k, size_t m, size_t n,
               Epilogue epi = Epilogue::Store, const float* bias = nullptr, bool shared = true);
// out [m, n] from a [m, k] and b [n, k]: matmul(a, transpose(b)), with the
// transpose made in a per-thread scratch buffer.
void matmul_nt(float* out, const float* a, const float* b, size_t m, size_t k, size_t n,
               Epilogue epi = Epilogue::Store, const float* bias = nullptr, bool shared = true);

// matmul on the calling thread only.
inline void matmul_serial(float* out, const float* a, const float* b, size_t m, size_t k, size_t n,
                          Epilogue epi = Epilogue::Store, const float* bias = nullptr) {
  matmul(out, a, b, m, k, n, epi, bias, false);
}

// The same three products over sub-matrices (say one head's columns of a
// wider matrix): rows of out, a and b lie ldo, lda and ldb floats apart.
// matmul_nt_sub's b is [n, k]; matmul_t1_sub's a is [k, m]. s is the factor
// of Epilogue::StoreScaled; tri skips the half of a causal product that its
// caller does not need.
void matmul_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t m,
                size_t k, size_t n, Epilogue epi = Epilogue::Store, float s = 1.0f, bool shared = true,
                Causal tri = Causal::None);
void matmul_t1_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t k,
                   size_t m, size_t n, Epilogue epi = Epilogue::Store, float s = 1.0f, bool shared = true,
                   Causal tri = Causal::None);
void matmul_nt_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t m,
                   size_t k, size_t n, Epilogue epi = Epilogue::Store, float s = 1.0f, bool shared = true,
                   Causal tri = Causal::None);

// out [n, m] = transpose of x [m, n].
void transpose(float* out, const float* x, size_t m, size_t n);

// The rate, in GFLOP/s, that the products of the build in use can reach at
// most on every worker at once: each worker runs independent multiply-then-add
// chains on the build's vectors for about `seconds`. Measured, so a busy
// machine gives less.
double product_peak_gflops(double seconds = 0.02);

// The engine's single-precision exponential, out[i] = exp(x[i]) (out may be
// x). Cody-Waite reduction and a degree-6 polynomial, within 2 ulp; arguments
// below -87.33 give 0 and above 88.37 give infinity. All of the engine's
// exponentials go through it so that every path rounds alike.
void exp_row(float* out, const float* x, size_t n);
float exp_f32(float x);

// Next-token loss terms of the n scored rows rows[i] of logits x [., v] with
// targets y[i] (each below v): p = exp(x - max) / (sum + 1e-9), term[i] =
// ln(max(p[y], 1e-9)), bad[i] when the row holds a non-finite value (its term
// and gradient row are then meaningless). With dl, also dl row rows[i] =
// (p - onehot(y)) * r; dl may be x. e is scratch of 8 * v values.
void xent_rows(float* dl, float* e, const float* x, const size_t* rows, const size_t* y, size_t n, size_t v,
               float r, float* term, bool* bad);

// The same loss over logits stored transposed, xt [v, t] (column i holds
// position i's logits): y[i] is position i's target, or v when unscored. For
// scored positions term[i] and bad[i] as above; with dlt, dlt [v, t] receives
// the gradient transposed, columns of unscored or non-finite positions zero.
// dlt may be xt. Every element sees the operations of the row form.
void xent_cols(float* dlt, const float* xt, const size_t* y, size_t t, size_t v, float r, float* term, bool* bad);
// out[i] = out[i] + (sum over j ascending of x[i][j]) for x [m, n].
void row_sums_acc(float* out, const float* x, size_t m, size_t n);

// silu(v) = v above 20, 0 below -20, else v / (exp(-v) + 1); a NaN passes.
float silu(float v);
// hidden[i] = silu(gate[i]) * up[i]; with neg_exp, also neg_exp[i] =
// exp(-gate[i]), which the backward pass can take instead of computing it again.
void swiglu_forward(float* hidden, const float* gate, const float* up, size_t n, float* neg_exp = nullptr);
// With s the silu of gate and ds its derivative: dgate = ds * dhidden * up,
// dup = s * dhidden; neg_exp, when given, holds exp(-gate) from the forward pass.
void swiglu_backward(float* dgate, float* dup, const float* dhidden, const float* gate, const float* up,
                     size_t n, const float* neg_exp = nullptr);

// Row-wise softmax of x [m, n] (out may be x); rows holding a non-finite value
// or whose maximum is at most -1e38 become zeros.
void softmax_rows(float* out, const float* x, size_t m, size_t n);
// The epsilon under every RMSNorm's square root, on the CPU and the device.
inline constexpr float kRmsNormEps = 1e-6f;
// y [m, n] = (x * inv) * gain with inv = 1 / sqrt(ss / n + kRmsNormEps) per row.
void rmsnorm_forward(float* y, const float* x, const float* gain, size_t m, size_t n);
// dx [m, n] and dgain [n] (overwritten with the sum over rows) from dy [m, n];
// with addend, dx = addend + the gradient (the add of a residual connection).
// dx may not be dy or x.
void rmsnorm_backward(float* dx, float* dgain, const float* dy, const float* x, const float* gain, size_t m,
                      size_t n, const float* addend = nullptr);
// Column sums of x [m, n] in ascending row order: out = sum, or out += sum.
void sum_rows(float* out, const float* x, size_t m, size_t n, bool accumulate);
// softmax_rows of causally masked scores x [t, t]: row r is the softmax of
// its first r + 1 entries and zero after them. Equal bit for bit to masking
// the entries above the diagonal with MASKED_SCORE and calling softmax_rows,
// whose masked entries always come out as exact zeros.
void softmax_causal_rows(float* out, const float* x, size_t t);
// The softmax gradient of probabilities p [t, t], in place over ds [t, t]
// holding dp: row r becomes (dp - sig) * p with sig the sum over j ascending
// of dp * p.
void softmax_grad_rows(float* ds, const float* p, size_t t);
// The same for causal probabilities (zero above the diagonal) with dp given
// on and below the diagonal only (what lies above is never read): sig sums
// over j <= r, and ds is zero above the diagonal. The same bits as the full
// rows whenever dp and the differences are finite.
void softmax_grad_causal_rows(float* ds, const float* p, size_t t);
// Rotary positions over x [t, dh] (y may not be x) in two steps: the cosines
// and sines [t, dh/2] of positions p0 .., then the rotation with them.
// Element j is paired with j + dh/2 at angle pos / 10000^(2j/dh), pos = p0 + i;
// inverse rotates back. An odd last column and tensors narrower than 2 are
// copied.
void rope_table(float* cs, float* sn, size_t t, size_t dh, size_t p0);
void rope_apply(float* y, const float* x, size_t t, size_t dh, const float* cs, const float* sn, bool inverse);
// rope_apply over rows of y and x lying ldy and ldx floats apart.
void rope_apply_sub(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t dh, const float* cs,
                    const float* sn, bool inverse);
// Rotary positions over every head of a [t, d] matrix at once (heads of even
// width dh, d a multiple of dh), from the tables of rope_all_heads_table: column c
// of a head, j = c mod dh, is y = a * x[c] + b * x[partner], partner c + dh/2
// for j < dh/2 and c - dh/2 after; the inverse uses -b. The same bits as
// rope_apply_sub head by head: each output is the same two products and one
// sum (a - b*x written as a + (-b)*x, and the sum's operands swapped, are exact).
void rope_all_heads_table(float* a, float* b, const float* cs, const float* sn, size_t t, size_t d, size_t dh);
void rope_all_heads(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t d, size_t dh, const float* a,
                const float* b, bool inverse);
// The largest |x[i]|, or infinity when x holds a NaN or an infinity (0 for
// n = 0).
float max_abs(const float* x, size_t n);
// Sum of x[i]^2 in double precision (in a fixed order of its own).
double sum_squares(const float* x, size_t n);
// out[i] = a[i] + b[i] (out may be a or b).
void add(float* out, const float* a, const float* b, size_t n);
// x[i] *= s.
void scale(float* x, float s, size_t n);

// ---- decoding: one token's row against the weights and the cache ----

// out [n] = a [k] times the columns [0, n) of b, whose rows lie ldb floats
// apart, plus bias [n] when given (added last): each column summed over j
// ascending from 0.0, the order of the general product.
void matvec_ld(float* out, const float* a, const float* b, size_t k, size_t ldb, size_t n, const float* bias);

// Keys of one attention head for decoding, in tiles of sixteen keys: key j's
// component c sits at tiles[(j / 16) * dh * 16 + c * 16 + j % 16]; the keys
// kept are start .. start + count - 1.
struct KeyTileView {
  const float* tiles;
  size_t start, count;
};
// out[j] = (q . key j) * factor for the kept keys, each sum over the
// components in ascending order: the bits of matmul(q, transpose(keys))
// followed by scale.
void key_scores(float* out, const float* q, KeyTileView kt, size_t dh, float factor);
// out[i * dh + c] = sum over j ascending of p[i * r + j] * values[i][j * dh + c]
// for h heads of width dh over r rows each: true when dh is 16, 32, 48 or 64,
// false (nothing done) otherwise.
bool weighted_values(float* out, const float* p, const float* const* values, size_t h, size_t r, size_t dh);

// ---- sampling weights ----

// The largest of x (no NaN among them; negative infinity for n = 0).
float largest(const float* x, size_t n);
// The first index from i on whose value is above floor or NaN; n when none.
size_t first_above(const float* w, size_t i, size_t n, float floor);
// The maxima of disjoint groups of w into out (room for n + 16 values),
// returning how many: each group is one vector lane across up to sixteen
// consecutive vectors of sixteen; ids after the last whole vector form groups
// of one.
size_t lane_group_maxima(float* out, const float* w, size_t n);
// w = row with every non-finite value replaced by negative infinity.
void finite_or_lowest(float* w, const float* row, size_t n);
// w = exp((row - m) * inv) for finite logits, not_candidate for the others.
void weights_from(float* w, const float* row, size_t n, float m, float inv, float not_candidate);

}  // namespace q::kern
