#pragma once
// Internals shared by the forward pass, the backward pass and the step: the
// reusable buffers of a workspace and the buffer-level passes. The public
// functions of model.h are thin wrappers around these.
#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/kernels.h"
#include "engine/model.h"

namespace q {

inline void grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}
// Per-thread working buffers of one block pass; they only grow.
struct Scratch {
  std::vector<float> q, k;
  std::vector<float> dhidden, dgate, dup, dn, g1, dattn, dq, dk, dv, dp, dqr, dkr, dgain;
  // Rotary cosines and sines for rope_t rows of width rope_dh, and for heads
  // of even width covering rope_d columns, the whole-row tables of rope_all_heads.
  std::vector<float> rope_cos, rope_sin, rope_a, rope_b;
  size_t rope_t = 0, rope_dh = 0, rope_d = 0;
  void rope_for(size_t t, size_t dh, size_t d);
  bool rope_whole_rows() const { return !rope_a.empty(); }
  // Whether the matrix products share their rows out on the pool (false when
  // the caller already runs one sequence per worker).
  bool shared = true;
};

// The products of a pass, shared out on the pool or kept on this thread as
// the scratch says.
inline void mm(const Scratch& s, float* out, const float* a, const float* b, size_t m, size_t k, size_t n,
               kern::Epilogue epi = kern::Epilogue::Store, const float* bias = nullptr,
               const float* residual = nullptr) {
  kern::matmul(out, a, b, m, k, n, epi, bias, s.shared, residual);
}
inline void mm_t1(const Scratch& s, float* out, const float* a, const float* b, size_t k, size_t m, size_t n,
                  kern::Epilogue epi = kern::Epilogue::Store) {
  kern::matmul_t1(out, a, b, k, m, n, epi, nullptr, s.shared);
}
inline void mm_nt(const Scratch& s, float* out, const float* a, const float* b, size_t m, size_t k, size_t n,
                  kern::Epilogue epi = kern::Epilogue::Store) {
  kern::matmul_nt(out, a, b, m, k, n, epi, nullptr, s.shared);
}

// The same over sub-matrices whose rows lie ldo, lda and ldb floats apart.
inline void mm_sub(const Scratch& s, float* out, size_t ldo, const float* a, size_t lda, const float* b,
                   size_t ldb, size_t m, size_t k, size_t n, kern::Epilogue epi = kern::Epilogue::Store,
                   float scale = 1.0f, kern::Causal tri = kern::Causal::None) {
  kern::matmul_sub(out, ldo, a, lda, b, ldb, m, k, n, epi, scale, s.shared, tri);
}
inline void mm_t1_sub(const Scratch& s, float* out, size_t ldo, const float* a, size_t lda, const float* b,
                      size_t ldb, size_t k, size_t m, size_t n, kern::Epilogue epi = kern::Epilogue::Store,
                      float scale = 1.0f, kern::Causal tri = kern::Causal::None) {
  kern::matmul_t1_sub(out, ldo, a, lda, b, ldb, k, m, n, epi, scale, s.shared, tri);
}
inline void mm_nt_sub(const Scratch& s, float* out, size_t ldo, const float* a, size_t lda, const float* b,
                      size_t ldb, size_t m, size_t k, size_t n, kern::Epilogue epi = kern::Epilogue::Store,
                      float scale = 1.0f, kern::Causal tri = kern::Causal::None) {
  kern::matmul_nt_sub(out, ldo, a, lda, b, ldb, m, k, n, epi, scale, s.shared, tri);
}

// A group's weight matrices transposed, made once per step for the backward
// products x W^T.
struct BlockT {
  std::vector<float> wq, wk, wv, wo;  // [d, d]
  std::vector<float> w_gate, w_up;    // [f, d]
  std::vector<float> w_down;          // [d, f]
  void make(const BlockParams& p, size_t d);
};

// Everything one sequence needs from its forward pass to its backward pass.
struct SeqState {
  ForwardTrace trace;
  std::vector<float> xf;                  // [T, d] rmsnorm(final hidden, final_gain)
  std::vector<float> xft;                 // [d, T] xf transposed
  std::vector<float> lt;                  // [V, T] logits transposed (then their gradient)
  std::vector<std::vector<float>> saved;  // per span: saved input or stashed gradient
  std::vector<float> g, dx, dgain;        // [T, d] running gradients
  Scratch scratch;
};

// Gradient record of a whole model, shaped like its parameters.
struct ModelGrads {
  Tensor embed, out_w, out_b;
  std::vector<float> out_wt;  // [V, d] the out_w gradient transposed, while a step runs
  std::vector<float> final_gain;
  std::vector<BlockGrads> pool;
  void fit(const Model& m);         // sizes the records like m's arrays; kept records keep their values
  void shape_like(const Model& m);  // fit, then zero every record
  void zero();
};

// One sequence's pass from its tokens to its fresh gradients, kept until they
// are added into the model's records in batch order. The sequences of a batch
// run in waves of one lane per worker.
struct Lane {
  SeqState st;
  std::vector<BlockGrads> fresh;  // per slot: this sequence's contribution to the slot's group
  std::vector<float> gfin;        // [d] contribution to the final_gain gradient
  float loss = 0.0f;
  std::span<const size_t> seq;
};

struct Workspace::Impl {
  SpanPlan plan;
  std::vector<Lane> lanes;
  ModelGrads grads;
  std::vector<float> out_wt;                    // [V, d] out_w transposed, for the output gradient
  std::vector<BlockT> pool_t;                   // per group: its weights transposed
  std::vector<std::vector<size_t>> group_slots;  // per group: the slots applying it, last first
  std::vector<float> losses;                    // evaluation: each sequence's loss, summed in order at the end
};

// How many sequences of length t run side by side (each with its own buffers,
// spread over the workers): the whole batch when its buffers stay small, else
// one per worker; one when the pool has a single worker, the batch a single
// sequence, or the buffers are too large (then the products share out their
// rows instead).
size_t lane_count(const Model& m, size_t batch, size_t t);

// y [T, d] from x [T, d] through group p, filling tr. Scores whose mask [T, T]
// entry is 0 are masked; without a mask, those above the diagonal (causal).
void block_forward_into(float* y, BlockTrace& tr, const BlockParams& p, const float* x, size_t t, size_t d,
                        Scratch& s, const float* mask = nullptr);
// dx [T, d] from dy [T, d]; the group's gradient is added into rec, or with
// fresh written over it (every member, those of the other kind as zeros). With
// wt, the products with transposed weights read it instead of transposing.
void block_backward_into(float* dx, BlockGrads& rec, const BlockParams& p, const BlockTrace& tr, const float* dy,
                         size_t t, size_t d, Scratch& s, const BlockT* wt = nullptr, bool fresh = false);
// Runs the whole model over tokens into st.trace and st.xf. The logits go to
// st.trace.logits [T, V], or with out_wt (out_w transposed, [V, d]) to st.lt
// transposed, the layout the step and evaluation work in. Without keep_trace
// (a forward-only pass) every slot reuses one block record, so st.trace holds
// only the last slot's intermediates and no backward pass may follow.
void forward_into(const Model& m, std::span<const size_t> tokens, const SpanPlan& plan, SeqState& st,
                  const float* out_wt = nullptr, bool keep_trace = true);
// cross_entropy_rows over transposed logits lt [V, T]; dlt may be lt.
float cross_entropy_cols(float* dlt, const float* lt, std::span<const size_t> tokens, size_t t, size_t v);
// Scales every gradient by r (1 / batch size), clips the global norm to
// GRAD_CLIP_NORM and applies p = p - g * lr; a non-finite norm changes nothing.
void apply_gradients(Model& m, ModelGrads& g, float r, float lr);
// Next-token loss of logits [T, V]; with dl, also writes its gradient (already
// divided by the number of scored positions). dl may be logits.
float cross_entropy_rows(float* dl, const float* logits, std::span<const size_t> tokens, size_t t, size_t v);

}  // namespace q
