/*
 * Keeps a device copy of one model and trains or evaluates it there. create first checks for a
 * device and that every head fits the kernels. It then takes cleared device buffers for each
 * parameter, its gradient, the chunk rows and the accumulators, and lines each value and gradient
 * pair up with the host's for_each_param order in arrays_. train_step clears the gradients, runs
 * the batch through run_chunks and takes the batch mean. It then clips to GRAD_CLIP_NORM and
 * applies plain descent or adamw_update, while evaluate runs the same chunks without the backward
 * pass. AdamW keeps its moments in two flat device buffers indexed by each array's offset, and
 * only the step count and the betas' powers stay on the host.
 */
#include "gpu/gpu_trainer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/error.h"
#include "gpu/kernels/host.h"
#include "gpu/kernels/launch_rules.h"
#include "gpu/probe.h"

namespace q {

// The device policy's head-size cap is what the rotary kernels' frequency
// table holds.
static_assert(kMaxGpuHeadDim == 2 * launch_rules::kRopeMaxHalf);

namespace {

int i32(size_t v) { return static_cast<int>(v); }

// Reads element 0 of a device accumulator once the device has finished.
float read_first(const DeviceBuffer& acc) {
  // sync_or_abort waits for the device, so v holds the downloaded value, not its initial 0, when
  // it is returned.
  float v = 0.0f;
  acc.download(std::span<float>(&v, 1));
  sync_or_abort();
  return v;
}

// A window id as the device stores it; an id no 32-bit integer holds is
// outside every vocabulary, as -1 is.
int32_t device_id(size_t id) {
  // For example, id 3000000000 exceeds 2147483647 and is stored as -1.
  return id > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(id);
}

}  // namespace

// 8 * expanded_layers is formed only when it fits; otherwise the term saturates at the largest
// uint64_t. Example: requested 32 with 300 layers gives max(32, 2400, 2048) = 2400, and requested
// 5000 with 3 layers gives 5000.
size_t chunk_capacity(size_t requested_len, uint64_t expanded_layers) {
  const uint64_t per_layer = expanded_layers > std::numeric_limits<uint64_t>::max() / 8
                                 ? std::numeric_limits<uint64_t>::max()
                                 : 8 * expanded_layers;
  return static_cast<size_t>(std::max<uint64_t>({requested_len, per_layer, kMinChunkTokens}));
}

ChunkShape chunk_shape(std::span<const Window> batch, size_t capacity) {
  size_t longest = 0;
  for (const Window& w : batch) longest = std::max(longest, w.size());
  ChunkShape s;
  // The longest window capped at capacity, never below 1, so the division below is defined even
  // for an empty batch. Example: 100 windows of 32 at capacity 2048 give t = 32 and 64 windows per
  // chunk.
  s.t = std::max<size_t>(std::min(capacity, longest), 1);
  s.per_chunk = std::max<size_t>(capacity / s.t, 1);
  return s;
}

std::unique_ptr<GpuTrainer> GpuTrainer::create(const Model& model, size_t requested_len, OptimizerKind optim,
                                               AdamWSettings adamw) {
  if (!probe_device().device) return nullptr;
  const size_t d = model.d_model, V = model.vocab_size;
  // A zero head count is treated as 1. With d 4096, two heads give 2048, which passes, while one
  // head gives 4096, which fails before anything is allocated.
  for (const BlockParams& p : model.pool)
    if (d / std::max<size_t>(p.heads, 1) > kMaxGpuHeadDim) return nullptr;

  // Dropping the half-built trainer returns whatever it holds to the pool.
  std::unique_ptr<GpuTrainer> t(new GpuTrainer());
  DeviceModel& m = t->m_;
  m.d = d;
  m.V = V;
  m.R = chunk_capacity(requested_len, expanded_layers(model.root));
  bool ok = true;
  // A cleared buffer of max(n, 1) elements; the first failure ends creation.
  auto take = [&](DeviceBuffer& b, size_t n) {
    if (!ok) return;
    std::optional<DeviceBuffer> got = DeviceBuffer::alloc(std::max<size_t>(n, 1));
    if (!got) {
      ok = false;
      return;
    }
    b = std::move(*got);
    launch_zero(b.ptr(), i32(b.len()));
  };
  auto take_uploaded = [&](DeviceBuffer& b, std::span<const float> host) {
    take(b, host.size());
    // Empty host arrays keep their single cleared element.
    if (ok && !host.empty()) b.upload(host);
  };

  m.blocks.resize(model.pool.size());
  for (size_t g = 0; g < model.pool.size(); ++g) {
    const BlockParams& p = model.pool[g];
    DeviceBlockParams& dp = m.blocks[g];
    dp.heads = p.heads;
    dp.d_ff = p.d_ff;
    dp.kind = p.kind;
    for_each_group_array(
        [&](const BlockTensorInfo&, DeviceBuffer& dev, const auto& host) { take_uploaded(dev, values_of(host)); }, dp,
        p);
  }
  // Gradient buffers take the same lengths as the weights and start cleared.
  m.grads.resize(model.pool.size());
  for (size_t g = 0; g < model.pool.size(); ++g) {
    for_each_group_array(
        [&](const BlockTensorInfo&, DeviceBuffer& dev, const auto& host) { take(dev, values_of(host).size()); },
        m.grads[g], model.pool[g]);
  }
  m.slots = model.slots;
  m.spans = model.spans;
  m.plan.build(model);
  take_uploaded(m.embed, model.embed.data);
  take_uploaded(m.out_w, model.out_w.data);
  take_uploaded(m.out_b, model.out_b.data);
  take_uploaded(m.final_gain, model.final_gain);
  take(m.embed_grad, model.embed.data.size());
  take(m.out_w_grad, model.out_w.data.size());
  take(m.out_b_grad, model.out_b.data.size());
  take(m.final_gain_grad, model.final_gain.size());
  // Sized for d values per token of a full chunk of R tokens.
  take(m.x, d * m.R);
  take(m.dx, d * m.R);
  if (ok) {
    // R is at least kMinChunkTokens, so take's max(n, 1) is not needed. This buffer is not
    // cleared.
    std::optional<DeviceBuffer> ids = DeviceBuffer::alloc(m.R);
    if (ids) m.ids = std::move(*ids);
    else ok = false;
  }
  // Only element 0 of each accumulator is cleared and read in this file.
  take(m.norm_acc, 4);
  take(m.loss_acc, 4);
  // Returning here destroys t, which gives back every buffer taken so far.
  if (!ok) return nullptr;

  // The device arrays in the order of for_each_param, which also says which
  // of them AdamW decays.
  std::vector<std::pair<const DeviceBuffer*, DeviceBuffer*>> pairs{{&m.embed, &m.embed_grad}};
  for (size_t g = 0; g < model.pool.size(); ++g)
    for_each_group_array(
        [&](const BlockTensorInfo&, const DeviceBuffer& v, DeviceBuffer& d) { pairs.push_back({&v, &d}); },
        m.blocks[g], m.grads[g]);
  pairs.push_back({&m.final_gain, &m.final_gain_grad});
  pairs.push_back({&m.out_w, &m.out_w_grad});
  pairs.push_back({&m.out_b, &m.out_b_grad});
  size_t at = 0;
  // The i-th host array must match pairs[i], whose length is max(host size, 1); any mismatch is
  // fatal, because it would misalign the moments. at accumulates host sizes, so arrays of 88, 64
  // and 8 values start at offsets 0, 88 and 152.
  for_each_param(model, [&](std::span<const float> host, bool decays) {
    const size_t i = t->arrays_.size();
    if (i >= pairs.size() || pairs[i].first->len() != std::max<size_t>(host.size(), 1))
      fatal("GPU trainer: device arrays out of step with the model's parameters");
    t->arrays_.push_back({pairs[i].first, pairs[i].second, host.size(), decays, at});
    at += host.size();
  });
  // Device arrays left over after the last host parameter are fatal as well.
  if (t->arrays_.size() != pairs.size()) fatal("GPU trainer: device arrays out of step with the model's parameters");
  t->total_ = at;
  t->optim_ = optim;
  t->adamw_ = adamw;
  if (optim == OptimizerKind::AdamW) {
    // One cleared moment per parameter, which is a fresh optimiser.
    take(t->moment1_, at);
    take(t->moment2_, at);
    if (!ok) return nullptr;
  }
  return t;
}

void GpuTrainer::upload_weights(const Model& model) {
  // Only groups present on both sides are copied.
  const size_t groups = std::min(m_.blocks.size(), model.pool.size());
  for (size_t g = 0; g < groups; ++g) {
    for_each_group_array([](const BlockTensorInfo&, const DeviceBuffer& dev,
                            const auto& host) { dev.upload(std::span<const float>(values_of(host))); },
                         m_.blocks[g], model.pool[g]);
  }
  m_.embed.upload(std::span<const float>(model.embed.data));
  m_.out_w.upload(std::span<const float>(model.out_w.data));
  m_.out_b.upload(std::span<const float>(model.out_b.data));
  m_.final_gain.upload(std::span<const float>(model.final_gain));
}

void GpuTrainer::download_weights(Model& model) {
  auto fetch = [](const DeviceBuffer& b, std::span<float> host) {
    b.download(host);
    sync_or_abort();
  };
  const size_t groups = std::min(m_.blocks.size(), model.pool.size());
  for (size_t g = 0; g < groups; ++g) {
    for_each_group_array(
        [&](const BlockTensorInfo&, const DeviceBuffer& dev, auto& host) { fetch(dev, values_of(host)); }, m_.blocks[g],
        model.pool[g]);
  }
  fetch(m_.embed, model.embed.data);
  fetch(m_.out_w, model.out_w.data);
  fetch(m_.out_b, model.out_b.data);
  fetch(m_.final_gain, model.final_gain);
}

void GpuTrainer::run_chunks(std::span<const Window> batch, bool backward) {
  const ChunkShape shape = chunk_shape(batch, m_.R);
  // Example: 3 windows of 683 at R 2048 give t 683 and 2 windows per chunk, so the chunks hold 2
  // windows and then 1.
  for (size_t w0 = 0; w0 < batch.size(); w0 += shape.per_chunk) {
    const size_t w1 = std::min(batch.size(), w0 + shape.per_chunk);
    // Each window cut to its first t ids or padded with PAD up to t.
    chunk_ids_.assign((w1 - w0) * shape.t, 0);
    for (size_t w = w0; w < w1; ++w) {
      const Window& win = batch[w];
      const size_t take = std::min(win.size(), shape.t);
      for (size_t j = 0; j < take; ++j) chunk_ids_[(w - w0) * shape.t + j] = device_id(win[j]);
    }
    // A chunk of fewer than two ids predicts nothing.
    if (chunk_ids_.size() < 2) continue;
    gpu_chunk_pass(m_, chunk_ids_, shape.t, backward);
  }
}

float GpuTrainer::train_step(std::span<const Window> batch, float lr) {
  if (batch.empty()) return 0.0f;
  // Gradients accumulate over every chunk of the batch, so they must start at zero.
  for (const ParamArray& a : arrays_) launch_zero(a.grad->ptr(), i32(a.grad->len()));
  launch_zero(m_.loss_acc.ptr(), 1);
  run_chunks(batch, true);
  const float loss_sum = read_first(m_.loss_acc);
  // Example: a batch of 4 gives w = 0.25, turning the loss and gradient sums into means.
  const float w = 1.0f / static_cast<float>(batch.size());

  // The batch mean of the gradients, then their global norm: the sum of
  // squares on the device, its square root here.
  for (const ParamArray& a : arrays_) launch_scale(a.grad->ptr(), w, i32(a.grad->len()));
  launch_zero(m_.norm_acc.ptr(), 1);
  for (const ParamArray& a : arrays_) launch_sum_sq_acc(m_.norm_acc.ptr(), a.grad->ptr(), i32(a.grad->len()));
  // The sum of squares comes back as float; only the square root is taken in double.
  const double norm = std::sqrt(static_cast<double>(read_first(m_.norm_acc)));
  // A non-finite gradient changes nothing.
  if (!std::isfinite(norm)) return w * loss_sum;
  // Example: a norm of 25 scales every gradient by 10 / 25 = 0.4.
  if (norm > GRAD_CLIP_NORM) {
    for (const ParamArray& a : arrays_) launch_scale(a.grad->ptr(), GRAD_CLIP_NORM / norm, i32(a.grad->len()));
  }

  if (optim_ == OptimizerKind::AdamW) {
    adamw_update(lr);
  } else {
    // param -= lr * grad
    for (const ParamArray& a : arrays_) gpu_axpy(*a.value, *a.grad, lr);
  }
  return w * loss_sum;
}

void GpuTrainer::adamw_update(float lr) {
  // The device moments are already cleared by create or upload_moments, so only the host counters
  // start fresh here.
  if (!moments_started_) {
    moments_ = AdamMoments{};
    moments_started_ = true;
  }
  // The betas' powers as running products in double, the corrections rounded
  // to float by the kernel: as the CPU engine counts them.
  moments_.steps += 1;
  // Example: with beta1 0.9, a power of 0.9 becomes 0.81, giving c1 = 0.19.
  moments_.beta1_power *= static_cast<double>(adamw_.beta1);
  moments_.beta2_power *= static_cast<double>(adamw_.beta2);
  const double c1 = 1.0 - moments_.beta1_power;
  const double c2 = 1.0 - moments_.beta2_power;
  for (const ParamArray& a : arrays_) {
    // An empty array owns no moments; its buffer's single element is never updated.
    if (a.n == 0) continue;
    launch_adamw(a.value->ptr(), moment1_.ptr() + a.offset, moment2_.ptr() + a.offset, a.grad->ptr(), lr, adamw_.beta1,
                 adamw_.beta2, adamw_.eps, adamw_.weight_decay, c1, c2, a.decays ? 1 : 0, i32(a.n));
  }
}

const AdamMoments& GpuTrainer::download_moments() {
  // Before any update, the moments come back empty and count no steps.
  if (!moments_started_) {
    moments_ = AdamMoments{};
    return moments_;
  }
  moments_.m.resize(total_);
  moments_.v.resize(total_);
  // Each array's moments sit at its offset, so the flat layout matches the host's for_each_param
  // order.
  download_synced(moment1_, moments_.m);
  download_synced(moment2_, moments_.v);
  return moments_;
}

void GpuTrainer::upload_moments(const AdamMoments& moments) {
  if (optim_ != OptimizerKind::AdamW) return;
  moments_ = AdamMoments{};
  // Moments of the wrong size, such as the empty ones returned before any update, restart the
  // optimiser. Both device buffers are cleared, and the next update counts from step 1.
  moments_started_ = moments.m.size() == total_ && moments.v.size() == total_;
  if (!moments_started_) {
    launch_zero(moment1_.ptr(), i32(moment1_.len()));
    launch_zero(moment2_.ptr(), i32(moment2_.len()));
    return;
  }
  // Only the counters are kept on the host; m and v go to the device, and moments_ keeps them
  // empty until download_moments.
  moments_.steps = moments.steps;
  moments_.beta1_power = moments.beta1_power;
  moments_.beta2_power = moments.beta2_power;
  moment1_.upload(moments.m);
  moment2_.upload(moments.v);
}

std::vector<float> GpuTrainer::download_gradients() {
  std::vector<float> out(total_);
  // Each array fills its own [offset, offset + n) range; empty arrays fill nothing.
  for (const ParamArray& a : arrays_) download_synced(*a.grad, std::span<float>(out).subspan(a.offset, a.n));
  return out;
}

float GpuTrainer::evaluate(std::span<const Window> batch) {
  if (batch.empty()) return 0.0f;
  launch_zero(m_.loss_acc.ptr(), 1);
  run_chunks(batch, false);
  // Windows that predict nothing still count in the divisor.
  return read_first(m_.loss_acc) / static_cast<float>(batch.size());
}

}  // namespace q
