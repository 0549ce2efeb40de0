#pragma once
// The kernels that exist once per instruction set, and the table through
// which the rest of the engine reaches the build chosen at start-up. The
// public functions of engine/kernels.h forward to these entries.
#include <cstddef>
#include <cstdint>

#include "engine/kernels.h"

namespace q::kern {

// One product over rows [i0, i1) of its output:
// out[i][c] = epilogue(sum over j ascending of a[i*sa_i + j*sa_j] * b[j*ldb + c]).
// The sums start at 0.0 and take a multiply then an add per j, exactly like
// the plain loop out[i][c] = out[i][c] + a * b.
struct MmArgs {
  float* out;
  const float* a;
  const float* b;
  const float* bias;
  size_t k, n;
  size_t sa_i, sa_j;  // strides of a for the output row and the inner index
  Epilogue epi;
  size_t ldb, ldo;    // distance between rows of b and rows of out
  float scale;        // for Epilogue::StoreScaled
  Causal tri = Causal::None;
  const float* res = nullptr;  // for Epilogue::StoreBiasResidual, rows ldo apart
};

// Every entry with its parameters; the family sources define them in their
// build's namespace, the table lists them in this order.
#define Q_KERNEL_ENTRIES(X)                                                                                    \
  /* products */                                                                                              \
  X(void, mm_rows, (const MmArgs& g, size_t i0, size_t i1))                                                 \
  X(void, transpose, (float* out, const float* x, size_t m, size_t n))                                      \
  X(double, mul_add_loop, (size_t iters))                                                                     \
  /* one row against a matrix, for decoding */                                                                \
  X(void, matvec_ld, (float* out, const float* a, const float* b, size_t k, size_t ldb, size_t n,              \
                      const float* bias))                                                                     \
  X(void, key_scores, (float* out, const float* q, KeyTileView kt, size_t dh, float factor))                 \
  X(bool, weighted_values, (float* out, const float* p, const float* const* values, size_t h, size_t r,      \
                            size_t dh))                                                                       \
  /* softmax, loss and sampling weights */                                                                    \
  X(void, exp_row, (float* out, const float* x, size_t n))                                                   \
  X(void, xent_rows, (float* dl, float* e, const float* x, const size_t* rows, const size_t* y, size_t n,    \
                      size_t v, float r, float* term, bool* bad))                                             \
  X(void, xent_cols, (float* dlt, const float* xt, const size_t* y, size_t t, size_t v, float r, float* term, \
                      bool* bad, float* pad))                                                                 \
  X(void, row_sums_acc, (float* out, const float* x, size_t m, size_t n))                                    \
  X(void, softmax_rows, (float* out, const float* x, size_t m, size_t n))                                    \
  X(void, softmax_causal_rows, (float* out, const float* x, size_t t))                                       \
  X(void, softmax_grad_rows, (float* ds, const float* p, size_t t))                                          \
  X(void, softmax_grad_causal_rows, (float* ds, const float* p, size_t t))                                   \
  X(float, largest, (const float* x, size_t n))                                                              \
  X(size_t, first_above, (const float* w, size_t i, size_t n, float floor))                                  \
  X(size_t, lane_group_maxima, (float* out, const float* w, size_t n))                                       \
  X(void, finite_or_lowest, (float* w, const float* row, size_t n))                                          \
  X(void, weights_from, (float* w, const float* row, size_t n, float m, float inv, float not_candidate))     \
  /* norms and SwiGLU */                                                                                      \
  X(void, rmsnorm_forward, (float* y, const float* x, const float* gain, size_t m, size_t n))                \
  X(void, rmsnorm_backward, (float* dx, float* dgain, const float* dy, const float* x, const float* gain,    \
                             size_t m, size_t n, const float* addend))                                        \
  X(void, swiglu_forward, (float* hidden, const float* gate, const float* up, size_t n, float* neg_exp))     \
  X(void, swiglu_backward, (float* dgate, float* dup, const float* dhidden, const float* gate,               \
                            const float* up, size_t n, const float* neg_exp))                                 \
  /* rotary positions */                                                                                      \
  X(void, rope_apply_sub, (float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t dh,            \
                           const float* cs, const float* sn, bool inverse))                                   \
  X(void, rope_all_heads, (float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t d, size_t dh,  \
                           const float* a, const float* b, bool inverse, float* pad, const int32_t* lower))   \
  /* element-wise */                                                                                          \
  X(float, max_abs, (const float* x, size_t n))                                                              \
  X(void, add, (float* out, const float* a, const float* b, size_t n))                                       \
  X(void, scale, (float* x, float s, size_t n))                                                              \
  X(void, sum_rows, (float* out, const float* x, size_t m, size_t n, bool accumulate))

#define Q_DECLARE_ENTRY(ret, name, params) ret name params;
namespace avx512 { Q_KERNEL_ENTRIES(Q_DECLARE_ENTRY) }
namespace avx2 { Q_KERNEL_ENTRIES(Q_DECLARE_ENTRY) }
namespace generic { Q_KERNEL_ENTRIES(Q_DECLARE_ENTRY) }
#undef Q_DECLARE_ENTRY

#define Q_TABLE_FIELD(ret, name, params) ret(*name) params;
struct Table {
  Q_KERNEL_ENTRIES(Q_TABLE_FIELD)
};
#undef Q_TABLE_FIELD

// The build in use: the one chosen by engine/isa.h.
const Table& table();

}  // namespace q::kern
