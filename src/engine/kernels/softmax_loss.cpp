// Exponentials, softmax rows and their gradients, the next-token loss, and
// the weights that sampling draws from, built once per instruction set.
// Rows are worked on up to eight at a time so that their ascending sums run
// side by side; each sum still adds its terms in ascending order.
#include <cmath>

#include "engine/kernels/table.h"
#include "engine/kernels/vec.h"

namespace q::kern::QUORRIDGE_ISA_NS {
namespace {

// Row maximum and whether every value is finite (x * 0 is NaN exactly for an
// infinity or a NaN).
Q_INLINE float row_max(const float* x, size_t v, bool* finite) {
  v16 mx = v16{} - kInf;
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

// Ascending sums of the first n entries of R rows ld apart, side by side.
template <int R>
Q_INLINE void strided_row_sums(float* out, const float* e, size_t ld, size_t n) {
  float s[R] = {};
  for (size_t k = 0; k < n; ++k)
    for (int r = 0; r < R; ++r) s[r] = s[r] + e[r * ld + k];
  for (int r = 0; r < R; ++r) out[r] = s[r];
}

// Sixteen positions side by side, one per lane: a column block of [v, ld]
// arrays (db may be xb; without db only the terms are made).
void xent_lanes(float* db, const float* xb, size_t ld, size_t v, const size_t* y, size_t lanes, float r,
                float* term, bool* bad) {
  v16 mx = v16{} - kInf;
  v16 nf = v16{};
  for (size_t c = 0; c < v; ++c) {
    const v16 xv = ld16(xb + c * ld);
    mx = mx > xv ? mx : xv;
    nf = nf + xv * 0.0f;
  }
  // e = exp(x - max), summed in ascending order per lane. In a lane of finite
  // values x - max is at most zero; a lane holding a non-finite value is
  // flagged bad below, and what its exponentials come to is never used.
  v16 s = v16{};
  for (size_t c = 0; c < v; ++c) {
    const v16 e = exp16_nonpositive(ld16(xb + c * ld) - mx);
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
    const float ey = db ? db[y[l] * ld + l] : exp16_nonpositive(ld16(xb + y[l] * ld) - mx)[l];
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

}  // namespace

void exp_row(float* out, const float* x, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) st16(out + i, exp16(ld16(x + i)));
  // The tail goes through the same lanes, padded.
  if (i < n) st_part(out + i, exp16(ld_part(x + i, n - i)), n - i);
}

void xent_rows(float* dl, float* e, const float* x, const size_t* rows_at, const size_t* y, size_t n, size_t v,
               float r, float* term, bool* bad) {
  for (size_t r0 = 0; r0 < n; r0 += 8) {
    const size_t rows = min_size(n - r0, 8);
    float mx[8], sums[8];
    // e = exp(x - max) row by row
    for (size_t i = 0; i < rows; ++i) {
      const float* xr = x + rows_at[r0 + i] * v;
      float* er = e + i * v;
      bool finite = true;
      mx[i] = row_max(xr, v, &finite);
      bad[r0 + i] = !finite;
      size_t k = 0;
      for (; k + 16 <= v; k += 16) st16(er + k, exp16(ld16(xr + k) - mx[i]));
      if (k < v) {
        float buf[16] = {};
        for (size_t j = k; j < v; ++j) buf[j - k] = xr[j] - mx[i];
        const v16 ev = exp16(ld16(buf));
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

// pad is scratch of 16 * v floats.
void xent_cols(float* dlt, const float* xt, const size_t* y, size_t t, size_t v, float r, float* term, bool* bad,
               float* pad) {
  size_t t0 = 0;
  for (; t0 + 16 <= t; t0 += 16) xent_lanes(dlt ? dlt + t0 : nullptr, xt + t0, t, v, y + t0, 16, r, term + t0, bad + t0);
  if (t0 == t) return;
  // The last, narrower block goes through a zero-padded copy.
  const size_t w = t - t0;
  for (size_t i = 0; i < v * 16; ++i) pad[i] = 0.0f;
  for (size_t c = 0; c < v; ++c)
    for (size_t l = 0; l < w; ++l) pad[c * 16 + l] = xt[c * t + t0 + l];
  xent_lanes(dlt ? pad : nullptr, pad, 16, v, y + t0, w, r, term + t0, bad + t0);
  if (dlt)
    for (size_t c = 0; c < v; ++c)
      for (size_t l = 0; l < w; ++l) dlt[c * t + t0 + l] = pad[c * 16 + l];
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

void softmax_rows(float* out, const float* x, size_t m, size_t n) {
  for (size_t r0 = 0; r0 < m; r0 += 8) {
    const size_t rows = min_size(m - r0, 8);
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
      for (; j + 16 <= n; j += 16) st16(yr + j, exp16(ld16(xr + j) - mx));
      if (j < n) st_part(yr + j, exp16(ld_part(xr + j, n - j) - mx), n - j);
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

// Causal softmax: the row's maximum, exponentials and ascending sum over its
// first r + 1 entries only. In the masked form the entries after them hold
// MASKED_SCORE, finite, below every live maximum by more than the
// exponential's range, so they add exact zeros to the sum and leave the
// maximum and the finiteness test as they are.
void softmax_causal_rows(float* out, const float* x, size_t t) {
  const i16v lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t r0 = 0; r0 < t; r0 += 8) {
    const size_t rows = min_size(t - r0, 8);
    bool live[8];
    float sums[8];
    for (size_t i = 0; i < rows; ++i) {
      const size_t n = r0 + i + 1;
      const float* xr = x + (r0 + i) * t;
      float* yr = out + (r0 + i) * t;
      // Whole vectors over the live entries, the lanes past them set aside.
      v16 mv = v16{} - kInf, bad = v16{};
      size_t j = 0;
      for (; j < n; j += 16) {
        const v16 xv = j + 16 <= t ? ld16(xr + j) : ld_part(xr + j, t - j);
        const auto in = (lane + static_cast<int32_t>(j)) < static_cast<int32_t>(n);
        const v16 xm = in ? xv : v16{} - kInf;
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
          const v16 e = exp16(xv - mx);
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
void softmax_grad_rows(float* ds, const float* pr, size_t t) {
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

void softmax_grad_causal_rows(float* ds, const float* p, size_t t) {
  const i16v lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t r0 = 0; r0 < t; r0 += 8) {
    const size_t rows = min_size(t - r0, 8);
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
        const size_t len = min_size(t - j, 16);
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

// ---- sampling weights ----

// The largest of x (no NaN among them), sixteen lanes at a time.
float largest(const float* x, size_t n) {
  float lane[16];
  for (float& l : lane) l = -kInf;
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (size_t l = 0; l < 16; ++l) lane[l] = x[i + l] > lane[l] ? x[i + l] : lane[l];
  float m = -kInf;
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  for (float l : lane) m = l > m ? l : m;
  return m;
}

// The first index from i on whose value is above floor or NaN; n when none.
// Sixteen values are screened at a time, since most fall below the floor.
size_t first_above(const float* w, size_t i, size_t n, float floor) {
  for (; i + 16 <= n; i += 16) {
    // Lanes at or below the floor are all ones; a NaN lane compares false.
    const i16v low = ld16(w + i) <= floor;
    uint64_t words[8];
    std::memcpy(words, &low, sizeof words);
    uint64_t all = ~uint64_t{0};
    for (uint64_t word : words) all &= word;
    if (all != ~uint64_t{0}) break;
  }
  for (; i < n; ++i)
    if (!(w[i] <= floor)) return i;
  return n;
}

// The maxima of disjoint groups of w into out (room for n + 16 values),
// returning how many: a group is one vector lane across up to sixteen
// consecutive vectors (the ids i, i + 16, .., i + 240 of a stretch of 256),
// so that the maxima come out of plain lane-wise comparisons; ids after the
// last whole vector form groups of one.
size_t lane_group_maxima(float* out, const float* w, size_t n) {
  const size_t whole = n / 16 * 16;
  size_t count = 0;
  for (size_t i = 0; i < whole; i += 256) {
    const size_t end = min_size(whole, i + 256);
    v16 m = ld16(w + i);
    for (size_t j = i + 16; j < end; j += 16) {
      const v16 x = ld16(w + j);
      m = x > m ? x : m;
    }
    st16(out + count, m);
    count += 16;
  }
  for (size_t i = whole; i < n; ++i) out[count++] = w[i];
  return count;
}

// w = row with every non-finite value replaced by negative infinity.
void finite_or_lowest(float* w, const float* row, size_t n) {
  for (size_t i = 0; i < n; ++i) w[i] = std::isfinite(row[i]) ? row[i] : -kInf;
}

// w = exp((row - m) * inv) for finite logits, not_candidate for the others.
void weights_from(float* w, const float* row, size_t n, float m, float inv, float not_candidate) {
  for (size_t i = 0; i < n; ++i) w[i] = std::isfinite(row[i]) ? (row[i] - m) * inv : 0.0f;
  exp_row(w, w, n);
  for (size_t i = 0; i < n; ++i) w[i] = std::isfinite(row[i]) ? w[i] : not_candidate;
}

}  // namespace q::kern::QUORRIDGE_ISA_NS
