// Matrix products and the transpose, built once per instruction set.
//
// A product is cut into tiles of R output rows by NV vectors of columns; a
// tile keeps its R * NV sums in registers for the whole inner loop, then
// hands them to the epilogue. The native vector of the build sets the tile:
// AVX-512 tiles are up to 4 x 64 columns (8 rows when the product is narrow,
// to keep enough sums in flight), AVX2 and the baseline up to 4 rows by two
// of their vectors. Columns left over go through half vectors and then one
// column at a time. Every output element sees the same operations in the same
// order whatever the tile, so every build gives the same bits.
//
// The epilogue is a template argument and the tiles and row blocks are
// forced inline into the loop over rows: compiled as separate functions, GCC
// keeps a tile's sums in memory and stores them on every inner step, which
// cost a fifth of a training step. With one instruction set per file this
// build takes a few seconds.
#include "engine/kernels/table.h"
#include "engine/kernels/vec.h"

namespace q::kern::QUORRIDGE_ISA_NS {
namespace {

#if defined(__AVX512F__)
using V = v16;
using H = v8;  // half a vector, for the columns after the last whole one
constexpr int W = 16;
constexpr int MAX_NV = 4;
constexpr int NARROW_ROWS = 8;  // rows of a tile when fewer than MAX_NV vectors of columns exist
Q_INLINE V ldv(const float* p) { return ld16(p); }
Q_INLINE void stv(float* p, V v) { st16(p, v); }
Q_INLINE H ldh(const float* p) { return ld8(p); }
Q_INLINE void sth(float* p, H v) { st8(p, v); }
#elif defined(__AVX2__)
using V = v8;
using H = v4;
constexpr int W = 8;
constexpr int MAX_NV = 2;
constexpr int NARROW_ROWS = 4;
Q_INLINE V ldv(const float* p) { return ld8(p); }
Q_INLINE void stv(float* p, V v) { st8(p, v); }
Q_INLINE H ldh(const float* p) { return ld4(p); }
Q_INLINE void sth(float* p, H v) { st4(p, v); }
#else
using V = v4;
constexpr int W = 4;
constexpr int MAX_NV = 2;
constexpr int NARROW_ROWS = 4;
Q_INLINE V ldv(const float* p) { return ld4(p); }
Q_INLINE void stv(float* p, V v) { st4(p, v); }
#define Q_NO_HALF_VECTOR 1
#endif

// s * x. On AVX-512 the broadcast of the scalar s is folded into the
// multiply's memory operand: on processors that run 512-bit vectors as two
// halves, a separate broadcast into a register takes a slot of the vector
// pipes that the multiplies and adds need.
Q_INLINE V mul_scalar(const float* s, V x) {
#if defined(__AVX512F__)
  V y;
  asm("vmulps %1%{1to16%}, %2, %0" : "=v"(y) : "m"(*s), "v"(x));
  return y;
#else
  return *s * x;
#endif
}

// One piece of a row of T: a vector, half a vector or a float.
template <class T>
Q_INLINE T load(const float* p) {
  if constexpr (sizeof(T) == sizeof(float)) return *p;
#ifndef Q_NO_HALF_VECTOR
  else if constexpr (sizeof(T) == sizeof(H)) return ldh(p);
#endif
  else return ldv(p);
}
template <class T>
Q_INLINE void store(float* p, T v) {
  if constexpr (sizeof(T) == sizeof(float)) *p = v;
#ifndef Q_NO_HALF_VECTOR
  else if constexpr (sizeof(T) == sizeof(H)) sth(p, v);
#endif
  else stv(p, v);
}

// Stores the finished sums of R rows by NV pieces of T, applying the
// epilogue E, straight from their registers to memory.
template <Epilogue E, class T, int R, int NV>
Q_INLINE void finish(const MmArgs& g, size_t i, size_t c, const T (&acc)[R][NV]) {
  constexpr size_t WIDTH = sizeof(T) / sizeof(float);
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) {
      float* o = g.out + (i + r) * g.ldo + c + WIDTH * v;
      if constexpr (E == Epilogue::Store) store(o, acc[r][v]);
      else if constexpr (E == Epilogue::StoreBias) store(o, acc[r][v] + load<T>(g.bias + c + WIDTH * v));
      else if constexpr (E == Epilogue::StoreRowBias) store(o, acc[r][v] + g.bias[i + r]);
      else if constexpr (E == Epilogue::Accumulate) store(o, load<T>(o) + acc[r][v]);
      else if constexpr (E == Epilogue::StoreScaled) store(o, acc[r][v] * g.scale);
      else store(o, load<T>(g.res + (o - g.out)) + (acc[r][v] + load<T>(g.bias + c + WIDTH * v)));
    }
}

// R rows by NV whole vectors of columns from column c.
template <Epilogue E, int R, int NV>
Q_INLINE void tile(const MmArgs& g, size_t i, size_t c) {
  V acc[R][NV];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < NV; ++v) acc[r][v] = V{};
  const float* ap = g.a + i * g.sa_i;
  for (size_t j = 0; j < g.k; ++j) {
    const float* brow = g.b + j * g.ldb + c;
    V bv[NV];
    for (int v = 0; v < NV; ++v) bv[v] = ldv(brow + W * v);
    for (int r = 0; r < R; ++r) {
      const float* sp = ap + r * g.sa_i + j * g.sa_j;
      for (int v = 0; v < NV; ++v) acc[r][v] = acc[r][v] + mul_scalar(sp, bv[v]);
    }
  }
  finish<E, V, R, NV>(g, i, c, acc);
}

#ifndef Q_NO_HALF_VECTOR
// R rows by half a vector of columns.
template <Epilogue E, int R>
Q_INLINE void tile_half(const MmArgs& g, size_t i, size_t c) {
  H acc[R][1];
  for (int r = 0; r < R; ++r) acc[r][0] = H{};
  const float* ap = g.a + i * g.sa_i;
  for (size_t j = 0; j < g.k; ++j) {
    const H bv = ldh(g.b + j * g.ldb + c);
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][0] + ap[r * g.sa_i + j * g.sa_j] * bv;
  }
  finish<E, H, R, 1>(g, i, c, acc);
}
#endif

// R rows by one column.
template <Epilogue E, int R>
Q_INLINE void tile_one(const MmArgs& g, size_t i, size_t c) {
  float acc[R][1] = {};
  const float* ap = g.a + i * g.sa_i;
  for (size_t j = 0; j < g.k; ++j) {
    const float bv = g.b[j * g.ldb + c];
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][0] + ap[r * g.sa_i + j * g.sa_j] * bv;
  }
  finish<E, float, R, 1>(g, i, c, acc);
}

// All columns of rows [i, i + R).
template <Epilogue E, int R>
Q_INLINE void row_block_all(const MmArgs& g, size_t i) {
  size_t c = 0;
  for (; c + MAX_NV * W <= g.n; c += MAX_NV * W) tile<E, R, MAX_NV>(g, i, c);
  if constexpr (MAX_NV == 4)
    if (c + 2 * W <= g.n) {
      tile<E, R, 2>(g, i, c);
      c += 2 * W;
    }
  if (c + W <= g.n) {
    tile<E, R, 1>(g, i, c);
    c += W;
  }
#ifndef Q_NO_HALF_VECTOR
  if (c + W / 2 <= g.n) {
    tile_half<E, R>(g, i, c);
    c += W / 2;
  }
#endif
  for (; c < g.n; ++c) tile_one<E, R>(g, i, c);
}

// Rows [i, i + R) over the part of a causal product the caller needs: the
// inner indices or the columns are cut at the block's last row, or the inner
// indices start at its first.
template <Epilogue E, int R>
Q_INLINE void row_block(const MmArgs& g, size_t i) {
  if (g.tri == Causal::None) return row_block_all<E, R>(g, i);
  MmArgs h = g;
  const size_t end = i + R;
  switch (g.tri) {
    case Causal::InnerUpToRow: h.k = min_size(end, g.k); break;
    case Causal::ColsUpToRow: h.n = min_size(end, g.n); break;
    case Causal::InnerFromRow: {
      const size_t j0 = min_size(i, g.k);
      h.a += j0 * g.sa_j;
      h.b += j0 * g.ldb;
      h.k -= j0;
      break;
    }
    case Causal::None: break;
  }
  row_block_all<E, R>(h, i);
}

template <Epilogue E>
void rows_with(const MmArgs& g, size_t i0, size_t i1) {
  size_t i = i0;
  // Narrow products (the model width, a head) keep too few sums in flight
  // with four rows to hide the add latency: more rows then.
  if constexpr (NARROW_ROWS > 4)
    if (g.n < MAX_NV * W)
      for (; i + NARROW_ROWS <= i1; i += NARROW_ROWS) row_block<E, NARROW_ROWS>(g, i);
  for (; i + 4 <= i1; i += 4) row_block<E, 4>(g, i);
  for (; i < i1; ++i) row_block<E, 1>(g, i);
}

}  // namespace

void mm_rows(const MmArgs& g, size_t i0, size_t i1) {
  switch (g.epi) {
    case Epilogue::Store: return rows_with<Epilogue::Store>(g, i0, i1);
    case Epilogue::StoreBias: return rows_with<Epilogue::StoreBias>(g, i0, i1);
    case Epilogue::StoreRowBias: return rows_with<Epilogue::StoreRowBias>(g, i0, i1);
    case Epilogue::Accumulate: return rows_with<Epilogue::Accumulate>(g, i0, i1);
    case Epilogue::StoreScaled: return rows_with<Epilogue::StoreScaled>(g, i0, i1);
    case Epilogue::StoreBiasResidual: return rows_with<Epilogue::StoreBiasResidual>(g, i0, i1);
  }
}

// Independent multiply-then-add chains on the build's vectors, as many as keep
// both vector pipes busy: the most a product's inner loop (a multiply and an
// add per term, never fused) can do. Returns the operations done.
double mul_add_loop(size_t iters) {
  constexpr int CHAINS = 12;
  V acc[CHAINS];
  for (int i = 0; i < CHAINS; ++i) acc[i] = V{} + (0.5f + 0.01f * static_cast<float>(i));
  const V m = V{} + 0.999999f, c = V{} + 1e-7f;
  for (size_t it = 0; it < iters; ++it)
    for (int i = 0; i < CHAINS; ++i) acc[i] = acc[i] * m + c;
  for (int i = 0; i < CHAINS; ++i) asm volatile("" : : "x"(acc[i]));
  return 2.0 * W * CHAINS * static_cast<double>(iters);
}

void transpose(float* out, const float* x, size_t m, size_t n) {
  // Blocked so that both sides stay in cache for large matrices.
  constexpr size_t B = 32;
  for (size_t r0 = 0; r0 < m; r0 += B)
    for (size_t c0 = 0; c0 < n; c0 += B) {
      const size_t r1 = min_size(r0 + B, m), c1 = min_size(c0 + B, n);
      for (size_t r = r0; r < r1; ++r)
        for (size_t c = c0; c < c1; ++c) out[c * m + r] = x[r * n + c];
    }
}

}  // namespace q::kern::QUORRIDGE_ISA_NS
