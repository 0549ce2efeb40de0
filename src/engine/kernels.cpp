#include "engine/kernels.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/pool.h"

namespace q::kern {
namespace {

// Function bodies compiled once per instruction set and chosen at load time.
// GCC's generic vectors below become zmm, ymm or xmm code depending on the
// clone; lanes never mix, so all clones produce the same bits.
#define Q_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#define Q_INLINE inline __attribute__((always_inline))

typedef float v16 __attribute__((vector_size(64)));
typedef float v16u __attribute__((vector_size(64), aligned(4), may_alias));
typedef float v8 __attribute__((vector_size(32)));
typedef float v8u __attribute__((vector_size(32), aligned(4), may_alias));
typedef int32_t i16v __attribute__((vector_size(64)));
typedef int32_t i16vu __attribute__((vector_size(64), aligned(4), may_alias));

Q_INLINE v16 ld16(const float* p) { return *reinterpret_cast<const v16u*>(p); }
Q_INLINE void st16(float* p, v16 v) { *reinterpret_cast<v16u*>(p) = v; }
Q_INLINE v8 ld8(const float* p) { return *reinterpret_cast<const v8u*>(p); }
Q_INLINE void st8(float* p, v8 v) { *reinterpret_cast<v8u*>(p) = v; }

// ---- products ----
// out[i][c] = epilogue(sum over j ascending of a[i*sa_i + j*sa_j] * b[j*n + c]),
// for rows [i0, i1). The accumulators start at 0.0 and take a multiply then an
// add per j, exactly like the plain loop out[i][c] = out[i][c] + a * b.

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

// x * (*s broadcast to every lane) with the broadcast folded into the
// multiply's memory operand. On processors that run 512-bit vectors as two
// halves, a separate broadcast into a register takes a slot of the vector
// pipes that the multiplies and adds need; the folded form reads the scalar
// again for each multiply instead. Only for code compiled for AVX-512.
template <class V>
Q_INLINE V mul_broadcast(const float* s, V x) {
  V y;
  asm("vmulps %1%{1to16%}, %2, %0" : "=v"(y) : "m"(*s), "v"(x));
  return y;
}

// The epilogue is a template argument so that the finished sums go straight
// from their registers to memory. EB: multiplies take a's scalars through
// mul_broadcast.
template <Epilogue E, int R, int NV, bool EB>
Q_INLINE void tile16(const MmArgs& g, size_t i, size_t c) {
  v16 acc[R][NV];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) acc[r][v] = v16{} ;
  const float* ap = g.a + i * g.sa_i;
  for (size_t j = 0; j < g.k; ++j) {
    const float* brow = g.b + j * g.ldb + c;
    v16 bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = ld16(brow + 16 * v);
    for (int r = 0; r < R; ++r) {
      const float* sp = ap + r * g.sa_i + j * g.sa_j;
      if constexpr (EB) {
        for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + mul_broadcast(sp, bv[v]);
      } else {
        const float s = *sp;
        for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + s * bv[v];
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) {
      float* o = g.out + (i + r) * g.ldo + c + 16 * v;
      switch (E) {
        case Epilogue::Store: st16(o, acc[r][v]); break;
        case Epilogue::StoreBias: st16(o, acc[r][v] + ld16(g.bias + c + 16 * v)); break;
        case Epilogue::StoreRowBias: st16(o, acc[r][v] + g.bias[i + r]); break;
        case Epilogue::Accumulate: st16(o, ld16(o) + acc[r][v]); break;
        case Epilogue::StoreScaled: st16(o, acc[r][v] * g.scale); break;
        case Epilogue::StoreBiasResidual:
          st16(o, ld16(g.res + (o - g.out)) + (acc[r][v] + ld16(g.bias + c + 16 * v)));
          break;
      }
    }
}

template <Epilogue E, int R>
Q_INLINE void tile8(const MmArgs& g, size_t i, size_t c) {
  v8 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = v8{};
  const float* ap = g.a + i * g.sa_i;
  for (size_t j = 0; j < g.k; ++j) {
    const v8 bv = ld8(g.b + j * g.ldb + c);
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + ap[r * g.sa_i + j * g.sa_j] * bv;
  }
  for (int r = 0; r < R; ++r) {
    float* o = g.out + (i + r) * g.ldo + c;
    switch (E) {
      case Epilogue::Store: st8(o, acc[r]); break;
      case Epilogue::StoreBias: st8(o, acc[r] + ld8(g.bias + c)); break;
      case Epilogue::StoreRowBias: st8(o, acc[r] + g.bias[i + r]); break;
      case Epilogue::Accumulate: st8(o, ld8(o) + acc[r]); break;
      case Epilogue::StoreScaled: st8(o, acc[r] * g.scale); break;
      case Epilogue::StoreBiasResidual: st8(o, ld8(g.res + (o - g.out)) + (acc[r] + ld8(g.bias + c))); break;
    }
  }
}

template <Epilogue E, int R>
Q_INLINE void tile1(const MmArgs& g, size_t i, size_t c) {
  float acc[R] = {};
  const float* ap = g.a + i * g.sa_i;
  for (size_t j = 0; j < g.k; ++j) {
    const float bv = g.b[j * g.ldb + c];
    for (int r = 0; r < R; ++r) acc[r] = acc[r] + ap[r * g.sa_i + j * g.sa_j] * bv;
  }
  for (int r = 0; r < R; ++r) {
    float* o = g.out + (i + r) * g.ldo + c;
    switch (E) {
      case Epilogue::Store: *o = acc[r]; break;
      case Epilogue::StoreBias: *o = acc[r] + g.bias[c]; break;
      case Epilogue::StoreRowBias: *o = acc[r] + g.bias[i + r]; break;
      case Epilogue::Accumulate: *o = *o + acc[r]; break;
      case Epilogue::StoreScaled: *o = acc[r] * g.scale; break;
      case Epilogue::StoreBiasResidual: *o = g.res[o - g.out] + (acc[r] + g.bias[c]); break;
    }
  }
}

// All columns of rows [i, i + R).
template <Epilogue E, int R, bool EB>
Q_INLINE void row_block_all(const MmArgs& g, size_t i) {
  size_t c = 0;
  for (; c + 64 <= g.n; c += 64) tile16<E, R, 4, EB>(g, i, c);
  if (c + 32 <= g.n) { tile16<E, R, 2, EB>(g, i, c); c += 32; }
  if (c + 16 <= g.n) { tile16<E, R, 1, EB>(g, i, c); c += 16; }
  if (c + 8 <= g.n) { tile8<E, R>(g, i, c); c += 8; }
  for (; c < g.n; ++c) tile1<E, R>(g, i, c);
}

// Rows [i, i + R) over the part of a causal product the caller needs: the
// inner indices or the columns are cut at the block's last row, or the inner
// indices start at its first.
template <Epilogue E, int R, bool EB>
Q_INLINE void row_block(const MmArgs& g, size_t i) {
  if (g.tri == Causal::None) return row_block_all<E, R, EB>(g, i);
  MmArgs h = g;
  const size_t end = i + R;
  switch (g.tri) {
    case Causal::InnerUpToRow: h.k = end < g.k ? end : g.k; break;
    case Causal::ColsUpToRow: h.n = end < g.n ? end : g.n; break;
    case Causal::InnerFromRow: {
      const size_t j0 = i < g.k ? i : g.k;
      h.a += j0 * g.sa_j;
      h.b += j0 * g.ldb;
      h.k -= j0;
      break;
    }
    case Causal::None: break;
  }
  row_block_all<E, R, EB>(h, i);
}

template <Epilogue E, bool EB>
Q_INLINE void rows_with(const MmArgs& g, size_t i0, size_t i1) {
  size_t i = i0;
  // Narrow products (the model width, a head) keep too few sums in flight
  // with four rows to hide the add latency: eight rows then.
  if (g.n < 64)
    for (; i + 8 <= i1; i += 8) row_block<E, 8, EB>(g, i);
  for (; i + 4 <= i1; i += 4) row_block<E, 4, EB>(g, i);
  for (; i < i1; ++i) row_block<E, 1, EB>(g, i);
}

template <bool EB>
Q_INLINE void mm_rows_with(const MmArgs& g, size_t i0, size_t i1) {
  switch (g.epi) {
    case Epilogue::Store: rows_with<Epilogue::Store, EB>(g, i0, i1); break;
    case Epilogue::StoreBias: rows_with<Epilogue::StoreBias, EB>(g, i0, i1); break;
    case Epilogue::StoreRowBias: rows_with<Epilogue::StoreRowBias, EB>(g, i0, i1); break;
    case Epilogue::Accumulate: rows_with<Epilogue::Accumulate, EB>(g, i0, i1); break;
    case Epilogue::StoreScaled: rows_with<Epilogue::StoreScaled, EB>(g, i0, i1); break;
    case Epilogue::StoreBiasResidual: rows_with<Epilogue::StoreBiasResidual, EB>(g, i0, i1); break;
  }
}

__attribute__((target("avx512f"))) void mm_rows_avx512(const MmArgs& g, size_t i0, size_t i1) {
  mm_rows_with<true>(g, i0, i1);
}
__attribute__((target_clones("avx2", "default"))) void mm_rows_vec(const MmArgs& g, size_t i0, size_t i1) {
  mm_rows_with<false>(g, i0, i1);
}

// The same products, the AVX-512 form when the processor (and the operating
// system) supports it.
void mm_rows(const MmArgs& g, size_t i0, size_t i1) {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if (avx512) mm_rows_avx512(g, i0, i1);
  else mm_rows_vec(g, i0, i1);
}

void run(const MmArgs& g, size_t m, bool shared) {
  if (m == 0 || g.n == 0) return;
  if (!shared) {
    mm_rows(g, 0, m);
    return;
  }
  parallel_rows(m, m * g.k * g.n, [&](size_t i0, size_t i1) { mm_rows(g, i0, i1); });
}

std::vector<float>& transpose_scratch() {
  thread_local std::vector<float> buf;
  return buf;
}

// b [n, k] with rows ldb apart is transposed into per-thread scratch first.
void nt(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t m, size_t k,
        size_t n, Epilogue epi, const float* bias, float s, bool shared, Causal tri = Causal::None) {
  std::vector<float>& bt = transpose_scratch();
  if (bt.size() < k * n) bt.resize(k * n);
  if (ldb == k) {
    transpose(bt.data(), b, n, k);
  } else {
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < k; ++c) bt[c * n + r] = b[r * ldb + c];
  }
  run(MmArgs{out, a, bt.data(), bias, k, n, lda, 1, epi, n, ldo, s, tri}, m, shared);
}

// ---- exponential ----

constexpr float EXP_HI = 88.0f;
constexpr float EXP_LO = -87.336544750553f;

// One lane at a time or sixteen: the same operations either way.
template <class V, class I>
Q_INLINE V exp_lanes(V x) {
  const V xc = x < EXP_LO ? V{} + EXP_LO : (x > EXP_HI ? V{} + EXP_HI : x);
  const V n = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  V r = xc - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  const V r2 = r * r;
  V p = V{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r2 + r;
  p = p + 1.0f;
  const I e = (__builtin_convertvector(n, I) + 127) << 23;
  V y = p * __builtin_bit_cast(V, e);
  y = x < EXP_LO ? V{} : y;
  y = x > EXP_HI ? V{} + std::numeric_limits<float>::infinity() : y;
  y = x != x ? x : y;
  return y;
}

Q_CLONES void exp_row_impl(float* out, const float* x, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) st16(out + i, exp_lanes<v16, i16v>(ld16(x + i)));
  if (i < n) {
    // The tail goes through the same lanes, padded.
    float buf[16] = {};
    std::memcpy(buf, x + i, (n - i) * sizeof(float));
    const v16 y = exp_lanes<v16, i16v>(ld16(buf));
    std::memcpy(buf, &y, sizeof(buf));
    std::memcpy(out + i, buf, (n - i) * sizeof(float));
  }
}

// The largest lane, folded in halves. Which of two equal lanes wins can only
// change the sign of a zero maximum, and x - max then differs only in the
// sign of a zero, whose exponential is 1 either way.
Q_INLINE float lanes_max(v16 v) {
  v = v > __builtin_shuffle(v, i16v{8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7})
          ? v
          : __builtin_shuffle(v, i16v{8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7});
  v = v > __builtin_shuffle(v, i16v{4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11})
          ? v
          : __builtin_shuffle(v, i16v{4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11});
  v = v > __builtin_shuffle(v, i16v{2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13})
          ? v
          : __builtin_shuffle(v, i16v{2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13});
  return v[0] > v[1] ? v[0] : v[1];
}

// Whether every lane of x * 0 is zero, i.e. every value x was finite.
Q_INLINE bool lanes_zero(v16 bad) {
  const i16v nz = bad != v16{};
  const i16v half = nz | __builtin_shuffle(nz, i16v{8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7});
  int32_t any = 0;
  for (int l = 0; l < 8; ++l) any |= half[l];
  return any == 0;
}

// Row maximum and whether every value is finite (x * 0 is NaN exactly for an
// infinity or a NaN).
Q_INLINE float row_max(const float* x, size_t v, bool* finite) {
  v16 mx = v16{} - std::numeric_limits<float>::infinity();
  v16 bad = v16{};
  size_t k = 0;
  for (; k + 16 <= v; k += 16) {
    const v16 xv = ld16(x + k);
    mx = mx > xv ? mx : xv;
    bad = bad + xv * 0.0f;
  }
  float m = lanes_max(mx);
  bool ok = lanes_zero(bad);
  for (; k < v; ++k) {
    m = x[k] > m ? x[k] : m;
    ok = ok && x[k] * 0.0f == 0.0f;
  }
  *finite = ok;
  return m;
}

// Sums of R rows of e [R, v], each in ascending order; the rows' chains are
// interleaved so that they run side by side.
template <int R>
Q_INLINE void row_sums(float* out, const float* e, size_t v) {
  float s[R] = {};
  for (size_t k = 0; k < v; ++k)
    for (int r = 0; r < R; ++r) s[r] = s[r] + e[r * v + k];
  for (int r = 0; r < R; ++r) out[r] = s[r];
}

Q_CLONES void xent_impl(float* dl, float* e, const float* x, const size_t* rows_at, const size_t* y, size_t n,
                        size_t v, float r, float* term, bool* bad) {
  for (size_t r0 = 0; r0 < n; r0 += 8) {
    const size_t rows = n - r0 < 8 ? n - r0 : 8;
    float mx[8], sums[8];
    // e = exp(x - max) row by row
    for (size_t i = 0; i < rows; ++i) {
      const float* xr = x + rows_at[r0 + i] * v;
      float* er = e + i * v;
      bool finite = true;
      mx[i] = row_max(xr, v, &finite);
      bad[r0 + i] = !finite;
      size_t k = 0;
      for (; k + 16 <= v; k += 16) st16(er + k, exp_lanes<v16, i16v>(ld16(xr + k) - mx[i]));
      if (k < v) {
        float buf[16] = {};
        for (size_t j = k; j < v; ++j) buf[j - k] = xr[j] - mx[i];
        const v16 ev = exp_lanes<v16, i16v>(ld16(buf));
        for (size_t j = k; j < v; ++j) er[j] = ev[j - k];
      }
    }
    switch (rows) {
      case 8: row_sums<8>(sums, e, v); break;
      case 7: row_sums<7>(sums, e, v); break;
      case 6: row_sums<6>(sums, e, v); break;
      case 5: row_sums<5>(sums, e, v); break;
      case 4: row_sums<4>(sums, e, v); break;
      case 3: row_sums<3>(sums, e, v); break;
      case 2: row_sums<2>(sums, e, v); break;
      default: row_sums<1>(sums, e, v); break;
    }
    for (size_t i = 0; i < rows; ++i) {
      const float* er = e + i * v;
      const float den = sums[i] + 1e-9f;
      const size_t yi = y[r0 + i];
      const float py = er[yi] / den;
      term[r0 + i] = std::log(py > 1e-9f ? py : 1e-9f);
      if (!dl) continue;
      // dl = (p - onehot) * r
      float* g = dl + rows_at[r0 + i] * v;
      size_t k = 0;
      for (; k + 16 <= v; k += 16) st16(g + k, (ld16(er + k) / den) * r);
      for (; k < v; ++k) g[k] = (er[k] / den) * r;
      g[yi] = (py - 1.0f) * r;
    }
  }
}

// Sixteen positions side by side, one per lane: a column block of [v, ld]
// arrays (db may be xb; without db only the terms are made).
Q_INLINE void xent_lanes(float* db, const float* xb, size_t ld, size_t v, const size_t* y, size_t lanes, float r,
                         float* term, bool* bad) {
  v16 mx = v16{} - std::numeric_limits<float>::infinity();
  v16 nf = v16{};
  for (size_t c = 0; c < v; ++c) {
    const v16 xv = ld16(xb + c * ld);
    mx = mx > xv ? mx : xv;
    nf = nf + xv * 0.0f;
  }
  // e = exp(x - max), summed in ascending order per lane
  v16 s = v16{};
  for (size_t c = 0; c < v; ++c) {
    const v16 e = exp_lanes<v16, i16v>(ld16(xb + c * ld) - mx);
    if (db) st16(db + c * ld, e);
    s = s + e;
  }
  const v16 den = s + 1e-9f;
  i16v keep = i16v{};
  float py[16] = {};
  for (size_t l = 0; l < lanes; ++l) {
    bad[l] = !(nf[l] == 0.0f);
    if (y[l] >= v) continue;
    keep[l] = bad[l] ? 0 : -1;
    const float ey = db ? db[y[l] * ld + l] : exp_lanes<v16, i16v>(ld16(xb + y[l] * ld) - mx)[l];
    py[l] = ey / den[l];
    term[l] = std::log(py[l] > 1e-9f ? py[l] : 1e-9f);
  }
  if (!db) return;
  // dl = (p - onehot) * r in scored, finite columns; zero elsewhere
  for (size_t c = 0; c < v; ++c) {
    const v16 g = (ld16(db + c * ld) / den) * r;
    st16(db + c * ld, keep != 0 ? g : v16{});
  }
  for (size_t l = 0; l < lanes; ++l)
    if (keep[l]) db[y[l] * ld + l] = (py[l] - 1.0f) * r;
}

Q_CLONES void xent_cols_impl(float* dlt, const float* xt, const size_t* y, size_t t, size_t v, float r, float* term,
                             bool* bad) {
  size_t t0 = 0;
  for (; t0 + 16 <= t; t0 += 16) xent_lanes(dlt ? dlt + t0 : nullptr, xt + t0, t, v, y + t0, 16, r, term + t0, bad + t0);
  if (t0 == t) return;
  // The last, narrower block goes through a zero-padded copy.
  const size_t w = t - t0;
  thread_local std::vector<float> pad;
  pad.assign(v * 16, 0.0f);
  for (size_t c = 0; c < v; ++c)
    for (size_t l = 0; l < w; ++l) pad[c * 16 + l] = xt[c * t + t0 + l];
  xent_lanes(dlt ? pad.data() : nullptr, pad.data(), 16, v, y + t0, w, r, term + t0, bad + t0);
  if (dlt)
    for (size_t c = 0; c < v; ++c)
      for (size_t l = 0; l < w; ++l) dlt[c * t + t0 + l] = pad[c * 16 + l];
}

// silu over sixteen lanes: v above 20, 0 below -20, else v / (exp(-v) + 1).
// Every lane computes the quotient; the selects keep the one that applies.
Q_INLINE v16 silu_lanes(v16 v, v16 e) {
  const v16 q = v / (e + 1.0f);
  return v > 20.0f ? v : (v < -20.0f ? v16{} : q);
}

// Loads up to sixteen values (the rest zero) and stores them back.
Q_INLINE v16 ld_part(const float* p, size_t len) {
  float buf[16] = {};
  for (size_t i = 0; i < len; ++i) buf[i] = p[i];
  return ld16(buf);
}
Q_INLINE void st_part(float* p, v16 v, size_t len) {
  for (size_t i = 0; i < len; ++i) p[i] = v[i];
}

Q_CLONES void swiglu_fwd_impl(float* hidden, const float* gate, const float* up, size_t n, float* neg_exp) {
  for (size_t i = 0; i < n; i += 16) {
    const size_t len = n - i < 16 ? n - i : 16;
    const v16 v = len == 16 ? ld16(gate + i) : ld_part(gate + i, len);
    const v16 u = len == 16 ? ld16(up + i) : ld_part(up + i, len);
    const v16 e = exp_lanes<v16, i16v>(-v);
    const v16 h = silu_lanes(v, e) * u;
    if (len == 16) {
      st16(hidden + i, h);
      if (neg_exp) st16(neg_exp + i, e);
    } else {
      st_part(hidden + i, h, len);
      if (neg_exp) st_part(neg_exp + i, e, len);
    }
  }
}

Q_CLONES void swiglu_bwd_impl(float* dgate, float* dup, const float* dhidden, const float* gate, const float* up,
                              size_t n, const float* neg_exp) {
  for (size_t i = 0; i < n; i += 16) {
    const size_t len = n - i < 16 ? n - i : 16;
    const v16 v = len == 16 ? ld16(gate + i) : ld_part(gate + i, len);
    const v16 u = len == 16 ? ld16(up + i) : ld_part(up + i, len);
    const v16 dh = len == 16 ? ld16(dhidden + i) : ld_part(dhidden + i, len);
    const v16 e = !neg_exp      ? exp_lanes<v16, i16v>(-v)
                  : len == 16 ? ld16(neg_exp + i)
                              : ld_part(neg_exp + i, len);
    const v16 s = silu_lanes(v, e);
    // ds = ((1 - sig) * v + 1) * sig with sig = 1 / (e + 1); 1 above 20, 0 below -20
    const v16 sig = 1.0f / (e + 1.0f);
    const v16 dsm = ((1.0f - sig) * v + 1.0f) * sig;
    const v16 ds = v > 20.0f ? v16{} + 1.0f : (v < -20.0f ? v16{} : dsm);
    const v16 dg = ds * dh * u, du = s * dh;
    if (len == 16) {
      st16(dgate + i, dg);
      st16(dup + i, du);
    } else {
      st_part(dgate + i, dg, len);
      st_part(dup + i, du, len);
    }
  }
}

// Row-wise softmax; up to eight rows at a time so that their ascending sums
// run side by side.
Q_CLONES void softmax_impl(float* out, const float* x, size_t m, size_t n) {
  for (size_t r0 = 0; r0 < m; r0 += 8) {
    const size_t rows = m - r0 < 8 ? m - r0 : 8;
    bool live[8];
    float sums[8];
    for (size_t i = 0; i < rows; ++i) {
      const float* xr = x + (r0 + i) * n;
      float* yr = out + (r0 + i) * n;
      bool finite = true;
      const float mx = row_max(xr, n, &finite);
      live[i] = finite && !(mx <= -1e38f);
      if (!live[i]) {
        for (size_t j = 0; j < n; ++j) yr[j] = 0.0f;
        continue;
      }
      size_t j = 0;
      for (; j + 16 <= n; j += 16) st16(yr + j, exp_lanes<v16, i16v>(ld16(xr + j) - mx));
      if (j < n) st_part(yr + j, exp_lanes<v16, i16v>(ld_part(xr + j, n - j) - mx), n - j);
    }
    // Zero rows sum to zero and are left as they are.
    switch (rows) {
      case 8: row_sums<8>(sums, out + r0 * n, n); break;
      case 4: row_sums<4>(sums, out + r0 * n, n); break;
      default:
        for (size_t i = 0; i < rows; ++i) row_sums<1>(sums + i, out + (r0 + i) * n, n);
    }
    for (size_t i = 0; i < rows; ++i) {
      if (!live[i]) continue;
      float* yr = out + (r0 + i) * n;
      const float den = sums[i] + 1e-9f;
      size_t j = 0;
      for (; j + 16 <= n; j += 16) st16(yr + j, ld16(yr + j) / den);
      for (; j < n; ++j) yr[j] = yr[j] / den;
    }
  }
}

// Ascending sums of the first n entries of R rows ld apart, side by side.
template <int R>
Q_INLINE void strided_row_sums(float* out, const float* e, size_t ld, size_t n) {
  float s[R] = {};
  for (size_t k = 0; k < n; ++k)
    for (int r = 0; r < R; ++r) s[r] = s[r] + e[r * ld + k];
  for (int r = 0; r < R; ++r) out[r] = s[r];
}

// Causal softmax: the row's maximum, exponentials and ascending sum over its
// first r + 1 entries only. In the masked form the entries after them hold
// MASKED_SCORE, finite, below every live maximum by more than the
// exponential's range, so they add exact zeros to the sum and leave the
// maximum and the finiteness test as they are.
Q_CLONES void softmax_causal_impl(float* out, const float* x, size_t t) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const i16v lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t r0 = 0; r0 < t; r0 += 8) {
    const size_t rows = t - r0 < 8 ? t - r0 : 8;
    bool live[8];
    float sums[8];
    for (size_t i = 0; i < rows; ++i) {
      const size_t n = r0 + i + 1;
      const float* xr = x + (r0 + i) * t;
      float* yr = out + (r0 + i) * t;
      // Whole vectors over the live entries, the lanes past them set aside.
      v16 mv = v16{} - inf, bad = v16{};
      size_t j = 0;
      for (; j < n; j += 16) {
        const v16 xv = j + 16 <= t ? ld16(xr + j) : ld_part(xr + j, t - j);
        const auto in = (lane + static_cast<int32_t>(j)) < static_cast<int32_t>(n);
        const v16 xm = in ? xv : v16{} - inf;
        mv = mv > xm ? mv : xm;
        bad = bad + (in ? xv : v16{}) * 0.0f;
      }
      const float mx = lanes_max(mv);
      live[i] = lanes_zero(bad) && !(mx <= -1e38f);
      j = 0;
      if (live[i]) {
        for (; j < n; j += 16) {
          const auto in = (lane + static_cast<int32_t>(j)) < static_cast<int32_t>(n);
          const v16 xv = j + 16 <= t ? ld16(xr + j) : ld_part(xr + j, t - j);
          const v16 e = exp_lanes<v16, i16v>(xv - mx);
          const v16 y = in ? e : v16{};
          if (j + 16 <= t) st16(yr + j, y);
          else st_part(yr + j, y, t - j);
        }
      }
      for (; j < t; ++j) yr[j] = 0.0f;
    }
    // Each row's sum runs over its live entries in ascending order; the zeros
    // after them add nothing, so eight rows run side by side over the longest.
    const size_t span = r0 + rows;
    if (rows == 8) {
      strided_row_sums<8>(sums, out + r0 * t, t, span);
    } else {
      for (size_t i = 0; i < rows; ++i) strided_row_sums<1>(sums + i, out + (r0 + i) * t, t, r0 + i + 1);
    }
    for (size_t i = 0; i < rows; ++i) {
      if (!live[i]) continue;
      const size_t n = r0 + i + 1;
      float* yr = out + (r0 + i) * t;
      const v16 den = v16{} + (sums[i] + 1e-9f);
      for (size_t j = 0; j < n; j += 16) {
        if (j + 16 <= t) st16(yr + j, ld16(yr + j) / den);
        else st_part(yr + j, ld_part(yr + j, t - j) / den, t - j);
      }
    }
  }
}

// The sums of eight rows run side by side, each still in ascending order.
Q_CLONES void softmax_grad_impl(float* ds, const float* pr, size_t t) {
  size_t r0 = 0;
  for (; r0 + 8 <= t; r0 += 8) {
    float sig[8] = {};
    for (size_t j = 0; j < t; ++j)
      for (size_t q = 0; q < 8; ++q) sig[q] = sig[q] + ds[(r0 + q) * t + j] * pr[(r0 + q) * t + j];
    for (size_t q = 0; q < 8; ++q)
      for (size_t j = 0; j < t; ++j) ds[(r0 + q) * t + j] = (ds[(r0 + q) * t + j] - sig[q]) * pr[(r0 + q) * t + j];
  }
  for (size_t r = r0; r < t; ++r) {
    float sig = 0.0f;
    for (size_t j = 0; j < t; ++j) sig = sig + ds[r * t + j] * pr[r * t + j];
    for (size_t j = 0; j < t; ++j) ds[r * t + j] = (ds[r * t + j] - sig) * pr[r * t + j];
  }
}

Q_CLONES void softmax_grad_causal_impl(float* ds, const float* p, size_t t) {
  const i16v lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t r0 = 0; r0 < t; r0 += 8) {
    const size_t rows = t - r0 < 8 ? t - r0 : 8;
    // Eight rows' sums side by side, each over its own prefix in ascending
    // order; the entries past a row's diagonal are set aside, not multiplied
    // (they may hold anything).
    float sig[8] = {};
    if (rows == 8) {
      for (size_t j = 0; j < r0 + 8; ++j)
        for (size_t q = 0; q < 8; ++q) {
          const float term = ds[(r0 + q) * t + j] * p[(r0 + q) * t + j];
          sig[q] = sig[q] + (j <= r0 + q ? term : 0.0f);
        }
    } else {
      for (size_t q = 0; q < rows; ++q)
        for (size_t j = 0; j <= r0 + q; ++j) sig[q] = sig[q] + ds[(r0 + q) * t + j] * p[(r0 + q) * t + j];
    }
    for (size_t q = 0; q < rows; ++q) {
      const int32_t r = static_cast<int32_t>(r0 + q);
      float* dr = ds + (r0 + q) * t;
      const float* pr = p + (r0 + q) * t;
      for (size_t j = 0; j < t; j += 16) {
        const size_t len = t - j < 16 ? t - j : 16;
        const auto in = (lane + static_cast<int32_t>(j)) <= r;
        const v16 dv = len == 16 ? ld16(dr + j) : ld_part(dr + j, len);
        const v16 pv = len == 16 ? ld16(pr + j) : ld_part(pr + j, len);
        const v16 y = in ? (dv - sig[q]) * pv : v16{};
        if (len == 16) st16(dr + j, y);
        else st_part(dr + j, y, len);
      }
    }
  }
}

// Per-row sums of x_j * x_j and of gain_j * dy_j * x_j (when dy is given),
// each ascending in j, for R rows side by side.
template <int R>
Q_INLINE void norm_sums(float* ss, float* tt, const float* x, const float* dy, const float* gain, size_t n) {
  float s[R] = {}, t[R] = {};
  for (size_t j = 0; j < n; ++j)
    for (int r = 0; r < R; ++r) {
      const float xv = x[r * n + j];
      s[r] = s[r] + xv * xv;
      if (dy) t[r] = t[r] + gain[j] * dy[r * n + j] * xv;
    }
  for (int r = 0; r < R; ++r) {
    ss[r] = s[r];
    tt[r] = t[r];
  }
}

Q_INLINE void norm_sums_rows(float* ss, float* tt, const float* x, const float* dy, const float* gain, size_t rows,
                             size_t n) {
  if (rows == 8) norm_sums<8>(ss, tt, x, dy, gain, n);
  else if (rows == 4) norm_sums<4>(ss, tt, x, dy, gain, n);
  else
    for (size_t r = 0; r < rows; ++r) norm_sums<1>(ss + r, tt + r, x + r * n, dy ? dy + r * n : nullptr, gain, n);
}

Q_CLONES void rms_fwd_impl(float* y, const float* x, const float* gain, size_t m, size_t n) {
  const float nf = static_cast<float>(n);
  for (size_t r0 = 0; r0 < m; r0 += 8) {
    const size_t rows = m - r0 < 8 ? m - r0 : 8;
    float ss[8], unused[8];
    norm_sums_rows(ss, unused, x + r0 * n, nullptr, gain, rows, n);
    for (size_t i = 0; i < rows; ++i) {
      const float* xr = x + (r0 + i) * n;
      float* yr = y + (r0 + i) * n;
      // y = (x * inv) * gain, inv = 1 / sqrt(ss / n + 1e-6)
      const float inv = 1.0f / std::sqrt(ss[i] / nf + 1e-6f);
      for (size_t j = 0; j < n; ++j) yr[j] = (xr[j] * inv) * gain[j];
    }
  }
}

Q_CLONES void rms_bwd_impl(float* dx, float* dgain, const float* dy, const float* x, const float* gain, size_t m,
                           size_t n, const float* addend) {
  const float u = static_cast<float>(n);
  for (size_t j = 0; j < n; ++j) dgain[j] = 0.0f;
  for (size_t r0 = 0; r0 < m; r0 += 8) {
    const size_t rows = m - r0 < 8 ? m - r0 : 8;
    float ss[8], tt[8];
    norm_sums_rows(ss, tt, x + r0 * n, dy + r0 * n, gain, rows, n);
    for (size_t i = 0; i < rows; ++i) {
      const float* xr = x + (r0 + i) * n;
      const float* dyr = dy + (r0 + i) * n;
      float* dxr = dx + (r0 + i) * n;
      const float v = 1.0f / std::sqrt(ss[i] / u + 1e-6f);
      const float w = v * v * v;
      const float t = tt[i];
      // dx = gain * dy * v - x * t * w / u; dgain += dy * x * v, rows in order
      if (addend) {
        const float* ar = addend + (r0 + i) * n;
        for (size_t j = 0; j < n; ++j) dxr[j] = ar[j] + (gain[j] * dyr[j] * v - xr[j] * t * w / u);
      } else {
        for (size_t j = 0; j < n; ++j) dxr[j] = gain[j] * dyr[j] * v - xr[j] * t * w / u;
      }
      for (size_t j = 0; j < n; ++j) dgain[j] = dgain[j] + dyr[j] * xr[j] * v;
    }
  }
}

}  // namespace

void xent_rows(float* dl, float* e, const float* x, const size_t* rows, const size_t* y, size_t n, size_t v,
               float r, float* term, bool* bad) {
  xent_impl(dl, e, x, rows, y, n, v, r, term, bad);
}

void xent_cols(float* dlt, const float* xt, const size_t* y, size_t t, size_t v, float r, float* term, bool* bad) {
  xent_cols_impl(dlt, xt, y, t, v, r, term, bad);
}

void row_sums_acc(float* out, const float* x, size_t m, size_t n) {
  float s[8];
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    row_sums<8>(s, x + i * n, n);
    for (int r = 0; r < 8; ++r) out[i + r] = out[i + r] + s[r];
  }
  for (; i < m; ++i) {
    row_sums<1>(s, x + i * n, n);
    out[i] = out[i] + s[0];
  }
}

void matmul(float* out, const float* a, const float* b, size_t m, size_t k, size_t n, Epilogue epi,
            const float* bias, bool shared, const float* residual) {
  run(MmArgs{out, a, b, bias, k, n, k, 1, epi, n, n, 1.0f, Causal::None, residual}, m, shared);
}
void matmul_t1(float* out, const float* a, const float* b, size_t k, size_t m, size_t n, Epilogue epi,
               const float* bias, bool shared) {
  run(MmArgs{out, a, b, bias, k, n, 1, m, epi, n, n, 1.0f}, m, shared);
}
void matmul_nt(float* out, const float* a, const float* b, size_t m, size_t k, size_t n, Epilogue epi,
               const float* bias, bool shared) {
  nt(out, n, a, k, b, k, m, k, n, epi, bias, 1.0f, shared);
}

void matmul_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t m,
                size_t k, size_t n, Epilogue epi, float s, bool shared, Causal tri) {
  run(MmArgs{out, a, b, nullptr, k, n, lda, 1, epi, ldb, ldo, s, tri}, m, shared);
}
void matmul_t1_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t k,
                   size_t m, size_t n, Epilogue epi, float s, bool shared, Causal tri) {
  run(MmArgs{out, a, b, nullptr, k, n, 1, lda, epi, ldb, ldo, s, tri}, m, shared);
}
void matmul_nt_sub(float* out, size_t ldo, const float* a, size_t lda, const float* b, size_t ldb, size_t m,
                   size_t k, size_t n, Epilogue epi, float s, bool shared, Causal tri) {
  nt(out, ldo, a, lda, b, ldb, m, k, n, epi, nullptr, s, shared, tri);
}

Q_CLONES void transpose(float* out, const float* x, size_t m, size_t n) {
  // Blocked so that both sides stay in cache for large matrices.
  constexpr size_t B = 32;
  for (size_t r0 = 0; r0 < m; r0 += B)
    for (size_t c0 = 0; c0 < n; c0 += B) {
      const size_t r1 = r0 + B < m ? r0 + B : m, c1 = c0 + B < n ? c0 + B : n;
      for (size_t r = r0; r < r1; ++r)
        for (size_t c = c0; c < c1; ++c) out[c * m + r] = x[r * n + c];
    }
}

void exp_row(float* out, const float* x, size_t n) { exp_row_impl(out, x, n); }

float exp_f32(float x) {
  float y;
  exp_row(&y, &x, 1);
  return y;
}

float silu(float v) {
  if (v > 20.0f) return v;
  if (v < -20.0f) return 0.0f;
  return v / (exp_f32(-v) + 1.0f);
}

void swiglu_forward(float* hidden, const float* gate, const float* up, size_t n, float* neg_exp) {
  swiglu_fwd_impl(hidden, gate, up, n, neg_exp);
}

void swiglu_backward(float* dgate, float* dup, const float* dhidden, const float* gate, const float* up,
                     size_t n, const float* neg_exp) {
  swiglu_bwd_impl(dgate, dup, dhidden, gate, up, n, neg_exp);
}

void softmax_rows(float* out, const float* x, size_t m, size_t n) { softmax_impl(out, x, m, n); }
void softmax_causal_rows(float* out, const float* x, size_t t) { softmax_causal_impl(out, x, t); }
void softmax_grad_rows(float* ds, const float* p, size_t t) { softmax_grad_impl(ds, p, t); }
void softmax_grad_causal_rows(float* ds, const float* p, size_t t) { softmax_grad_causal_impl(ds, p, t); }

void rmsnorm_forward(float* y, const float* x, const float* gain, size_t m, size_t n) {
  rms_fwd_impl(y, x, gain, m, n);
}

void rmsnorm_backward(float* dx, float* dgain, const float* dy, const float* x, const float* gain, size_t m,
                      size_t n, const float* addend) {
  rms_bwd_impl(dx, dgain, dy, x, gain, m, n, addend);
}

Q_CLONES void sum_rows(float* out, const float* x, size_t m, size_t n, bool accumulate) {
  constexpr size_t CH = 512;
  float acc[CH];
  for (size_t c0 = 0; c0 < n; c0 += CH) {
    const size_t len = n - c0 < CH ? n - c0 : CH;
    for (size_t c = 0; c < len; ++c) acc[c] = 0.0f;
    for (size_t r = 0; r < m; ++r)
      for (size_t c = 0; c < len; ++c) acc[c] = acc[c] + x[r * n + c0 + c];
    for (size_t c = 0; c < len; ++c) out[c0 + c] = accumulate ? out[c0 + c] + acc[c] : acc[c];
  }
}

void rope_table(float* cs, float* sn, size_t t, size_t dh, size_t p0) {
  const size_t half = dh / 2;
  const float dhf = static_cast<float>(dh);
  for (size_t j = 0; j < half; ++j) {
    const float freq = std::pow(10000.0f, static_cast<float>(2 * j) / dhf);
    for (size_t i = 0; i < t; ++i) {
      const float angle = static_cast<float>(p0 + i) / freq;
      cs[i * half + j] = std::cos(angle);
      sn[i * half + j] = std::sin(angle);
    }
  }
}

void rope_apply(float* y, const float* x, size_t t, size_t dh, const float* cs, const float* sn, bool inverse) {
  rope_apply_sub(y, dh, x, dh, t, dh, cs, sn, inverse);
}

Q_CLONES void rope_apply_sub(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t dh, const float* cs,
                             const float* sn, bool inverse) {
  const size_t half = dh / 2;
  if (dh < 2) {
    for (size_t i = 0; i < t; ++i)
      for (size_t j = 0; j < dh; ++j) y[i * ldy + j] = x[i * ldx + j];
    return;
  }
  for (size_t i = 0; i < t; ++i) {
    const float* xr = x + i * ldx;
    float* yr = y + i * ldy;
    const float* c = cs + i * half;
    const float* s = sn + i * half;
    if (!inverse) {
      for (size_t j = 0; j < half; ++j) {
        const float x1 = xr[j], x2 = xr[j + half];
        yr[j] = c[j] * x1 - s[j] * x2;
        yr[j + half] = s[j] * x1 + c[j] * x2;
      }
    } else {
      for (size_t j = 0; j < half; ++j) {
        const float g1 = xr[j], g2 = xr[j + half];
        yr[j] = c[j] * g1 + s[j] * g2;
        yr[j + half] = c[j] * g2 - s[j] * g1;
      }
    }
    if (dh % 2 == 1) yr[dh - 1] = xr[dh - 1];
  }
}

void rope_all_heads_table(float* a, float* b, const float* cs, const float* sn, size_t t, size_t d, size_t dh) {
  const size_t half = dh / 2;
  for (size_t i = 0; i < t; ++i)
    for (size_t c = 0; c < d; ++c) {
      const size_t j = c % dh, jj = j < half ? j : j - half;
      a[i * d + c] = cs[i * half + jj];
      b[i * d + c] = j < half ? -sn[i * half + jj] : sn[i * half + jj];
    }
}

// y = a * x + b * partner(x) for the sixteen columns at c of one row, the
// partners already gathered into xp.
Q_INLINE void rope_lanes(float* yr, const float* ar, const float* br, size_t c, size_t len, v16 xv, v16 xp,
                         bool inverse) {
  const v16 av = len == 16 ? ld16(ar + c) : ld_part(ar + c, len);
  v16 bv = len == 16 ? ld16(br + c) : ld_part(br + c, len);
  if (inverse) bv = -bv;
  const v16 yv = av * xv + bv * xp;
  if (len == 16) st16(yr + c, yv);
  else st_part(yr + c, yv, len);
}

// Heads that tile a vector (dh 2, 4, 8 or 16): every partner is in the same
// vector, one fixed lane permutation away.
template <int DH>
Q_INLINE void rope_heads_in_vector(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t d,
                                   const float* a, const float* b, bool inverse) {
  constexpr int H = DH / 2;
#define Q_PARTNER(l) ((l) % DH < H ? (l) + H : (l) - H)
  constexpr i16v perm = {Q_PARTNER(0),  Q_PARTNER(1),  Q_PARTNER(2),  Q_PARTNER(3),  Q_PARTNER(4),  Q_PARTNER(5),
                         Q_PARTNER(6),  Q_PARTNER(7),  Q_PARTNER(8),  Q_PARTNER(9),  Q_PARTNER(10), Q_PARTNER(11),
                         Q_PARTNER(12), Q_PARTNER(13), Q_PARTNER(14), Q_PARTNER(15)};
#undef Q_PARTNER
  for (size_t i = 0; i < t; ++i) {
    const float* xr = x + i * ldx;
    for (size_t c = 0; c < d; c += 16) {
      const size_t len = d - c < 16 ? d - c : 16;
      const v16 xv = len == 16 ? ld16(xr + c) : ld_part(xr + c, len);
      rope_lanes(y + i * ldy, a + i * d, b + i * d, c, len, xv, __builtin_shuffle(xv, perm), inverse);
    }
  }
}

Q_CLONES void rope_all_heads(float* y, size_t ldy, const float* x, size_t ldx, size_t t, size_t d, size_t dh,
                             const float* a, const float* b, bool inverse) {
  switch (dh) {
    case 2: return rope_heads_in_vector<2>(y, ldy, x, ldx, t, d, a, b, inverse);
    case 4: return rope_heads_in_vector<4>(y, ldy, x, ldx, t, d, a, b, inverse);
    case 8: return rope_heads_in_vector<8>(y, ldy, x, ldx, t, d, a, b, inverse);
    case 16: return rope_heads_in_vector<16>(y, ldy, x, ldx, t, d, a, b, inverse);
    default: break;
  }
  const size_t half = dh / 2;
  if (half % 16 == 0) {
    // Half-heads of whole vectors: a vector's partners are the whole vector
    // half a head to the right or to the left.
    for (size_t i = 0; i < t; ++i) {
      const float* xr = x + i * ldx;
      for (size_t c = 0; c < d; c += 16) {
        const v16 xp = c % dh < half ? ld16(xr + c + half) : ld16(xr + c - half);
        rope_lanes(y + i * ldy, a + i * d, b + i * d, c, 16, ld16(xr + c), xp, inverse);
      }
    }
    return;
  }
  // Other widths: each row is copied between dh/2 columns of zeros on either
  // side, so that the partners of sixteen columns are two shifted loads and a
  // lane choice. Per thread: the padded row and, for the last (d, dh), which
  // lanes take their partner from the right.
  thread_local std::vector<float> pad;
  thread_local std::vector<int32_t> lower;
  thread_local size_t lower_d = 0, lower_dh = 0;
  const size_t width = d + 2 * half + 16;
  if (pad.size() < width) pad.assign(width, 0.0f);
  if (lower_d != d || lower_dh != dh) {
    lower.resize(d + 16);
    for (size_t c = 0; c < d + 16; ++c) lower[c] = c % dh < half ? -1 : 0;
    lower_d = d;
    lower_dh = dh;
  }
  float* row = pad.data() + half;
  for (size_t i = 0; i < t; ++i) {
    const float* xr = x + i * ldx;
    size_t c = 0;
    for (; c + 16 <= d; c += 16) st16(row + c, ld16(xr + c));
    for (; c < d; ++c) row[c] = xr[c];
    for (c = 0; c < d; c += 16) {
      const size_t len = d - c < 16 ? d - c : 16;
      const i16v lo = *reinterpret_cast<const i16vu*>(lower.data() + c);
      const v16 xp = lo ? ld16(row + c + half) : ld16(row + c - half);
      rope_lanes(y + i * ldy, a + i * d, b + i * d, c, len, ld16(row + c), xp, inverse);
    }
  }
}

void rope_rows(float* y, const float* x, size_t t, size_t dh, size_t p0, bool inverse) {
  const size_t half = dh / 2;
  std::vector<float> cs(t * half), sn(t * half);
  rope_table(cs.data(), sn.data(), t, dh, p0);
  rope_apply(y, x, t, dh, cs.data(), sn.data(), inverse);
}

double sum_squares(const float* x, size_t n) {
  // Eight interleaved double-precision sums, combined at the end: a fixed
  // order, whatever the thread count.
  double acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) acc[l] += static_cast<double>(x[i + l]) * static_cast<double>(x[i + l]);
  for (; i < n; ++i) acc[0] += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  double s = 0.0;
  for (int l = 0; l < 8; ++l) s += acc[l];
  return s;
}

Q_CLONES float max_abs(const float* x, size_t n) {
  // x * 0 is 0 for a finite x and NaN otherwise; the lanes' running maxima and
  // finiteness are folded at the end.
  v16 mx = v16{}, bad = v16{};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const v16 v = ld16(x + i);
    const v16 a = v < 0.0f ? -v : v;
    mx = mx > a ? mx : a;
    bad = bad + v * 0.0f;
  }
  float m = lanes_max(mx);
  bool ok = lanes_zero(bad);
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    m = m > a ? m : a;
    ok = ok && x[i] * 0.0f == 0.0f;
  }
  return ok ? m : std::numeric_limits<float>::infinity();
}

Q_CLONES void add(float* out, const float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

Q_CLONES void scale(float* x, float s, size_t n) {
  for (size_t i = 0; i < n; ++i) x[i] = x[i] * s;
}

}  // namespace q::kern
