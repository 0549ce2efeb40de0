#include "gpu/gpu_trainer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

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
  float v = 0.0f;
  acc.download(std::span<float>(&v, 1));
  sync_or_abort();
  return v;
}

// A window id as the device stores it; an id no 32-bit integer holds is
// outside every vocabulary, as -1 is.
int32_t device_id(size_t id) {
  return id > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(id);
}

}  // namespace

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
  s.t = std::max<size_t>(std::min(capacity, longest), 1);
  s.per_chunk = std::max<size_t>(capacity / s.t, 1);
  return s;
}

std::unique_ptr<GpuTrainer> GpuTrainer::create(const Model& model, size_t requested_len) {
  if (!probe_device().device) return nullptr;
  const size_t d = model.d_model, V = model.vocab_size;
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
  take(m.x, d * m.R);
  take(m.dx, d * m.R);
  if (ok) {
    std::optional<DeviceBuffer> ids = DeviceBuffer::alloc(m.R);
    if (ids) m.ids = std::move(*ids);
    else ok = false;
  }
  take(m.norm_acc, 4);
  take(m.loss_acc, 4);
  if (!ok) return nullptr;
  return t;
}

void GpuTrainer::upload_weights(const Model& model) {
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

std::vector<DeviceBuffer*> GpuTrainer::gradients() {
  std::vector<DeviceBuffer*> all;
  all.reserve(16 * m_.grads.size() + 4);
  for (DeviceBlockGrads& g : m_.grads)
    for_each_group_array([&](const BlockTensorInfo&, DeviceBuffer& b) { all.push_back(&b); }, g);
  for (DeviceBuffer* b : {&m_.embed_grad, &m_.out_w_grad, &m_.out_b_grad, &m_.final_gain_grad}) all.push_back(b);
  return all;
}

void GpuTrainer::run_chunks(std::span<const Window> batch, bool backward) {
  const ChunkShape shape = chunk_shape(batch, m_.R);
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
  const std::vector<DeviceBuffer*> grads = gradients();
  for (DeviceBuffer* g : grads) launch_zero(g->ptr(), i32(g->len()));
  launch_zero(m_.loss_acc.ptr(), 1);
  run_chunks(batch, true);
  const float loss_sum = read_first(m_.loss_acc);

  // The batch mean of the gradients, then their global norm: the sum of
  // squares on the device, its square root here.
  const float w = 1.0f / static_cast<float>(batch.size());
  for (DeviceBuffer* g : grads) launch_scale(g->ptr(), w, i32(g->len()));
  launch_zero(m_.norm_acc.ptr(), 1);
  for (DeviceBuffer* g : grads) launch_sum_sq_acc(m_.norm_acc.ptr(), g->ptr(), i32(g->len()));
  const double norm = std::sqrt(static_cast<double>(read_first(m_.norm_acc)));
  if (!std::isfinite(norm)) {
    // A non-finite gradient changes nothing.
    for (DeviceBuffer* g : grads) launch_zero(g->ptr(), i32(g->len()));
  } else if (norm > GRAD_CLIP_NORM) {
    for (DeviceBuffer* g : grads) launch_scale(g->ptr(), GRAD_CLIP_NORM / norm, i32(g->len()));
  }

  // param -= lr * grad
  const size_t groups = std::min(m_.blocks.size(), m_.grads.size());
  for (size_t g = 0; g < groups; ++g) {
    for_each_group_array(
        [&](const BlockTensorInfo&, const DeviceBuffer& p, const DeviceBuffer& d) { gpu_axpy(p, d, lr); }, m_.blocks[g],
        m_.grads[g]);
  }
  gpu_axpy(m_.embed, m_.embed_grad, lr);
  gpu_axpy(m_.out_w, m_.out_w_grad, lr);
  gpu_axpy(m_.out_b, m_.out_b_grad, lr);
  gpu_axpy(m_.final_gain, m_.final_gain_grad, lr);
  return w * loss_sum;
}

float GpuTrainer::evaluate(std::span<const Window> batch) {
  if (batch.empty()) return 0.0f;
  launch_zero(m_.loss_acc.ptr(), 1);
  run_chunks(batch, false);
  return read_first(m_.loss_acc) / static_cast<float>(batch.size());
}

}  // namespace q
