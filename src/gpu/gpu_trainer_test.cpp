// The GPU trainer on the emulated device against the CPU engine.
//
// What may differ, and the tolerances that follow from it. The device path
// computes the same functions in another order: per-row tree sums instead of
// sequential ones, products accumulated with fused multiply-adds, atomic
// additions for the embedding and gain gradients (their order varies), the
// approximate single-precision reciprocal square root in RMSNorm (a few ulp),
// the norm's sum of squares in single precision, and the row loss as
// -log(p + 1e-9) instead of -ln(max(p, 1e-9)). Each is a relative rounding
// difference: at most about K * 2^-24 (6e-8 K) for a sum of K terms and in
// practice growing like sqrt(K) * 2^-24, with K a few dozen here (d = 8,
// f <= 12, vocabulary 11) and up to 683 in attention over the long windows,
// and the reciprocal square root within a few ulp. The loss goes through one such
// chain per block; a gradient through about a dozen per block, in both
// directions. So:
// - losses agree within 2e-5 relative;
// - every gradient value agrees within 1e-4 of the largest gradient value of
//   its tensor (the tensor's own scale, since a sum's rounding is relative to
//   the terms summed, not to a result that cancels to near zero), plus 1e-8
//   absolute for tensors whose gradient is zero or nearly so;
// - after one SGD step with lr 1 the parameters differ by no more than the
//   gradients do (the update itself is one exact-order subtraction each);
//   after one AdamW step the first moments, (1 - beta1) times the gradients,
//   likewise. AdamW's parameters are not compared across the engines: its
//   first update is about lr times the sign of each gradient, which a value
//   that cancels to near zero may flip. Its update is instead checked bit for
//   bit against the engine's, applied to the device's own gradients.
// A wrong mask, a missed residual, a lost accumulation or a transposed product
// gives errors of the order of the values themselves, far above these bounds.
#include "gpu/gpu_trainer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <map>
#include <limits>
#include <string>
#include <vector>

#include "core/rng.h"
#include "engine/test_trees.h"
#include "gpu/gpu_backend.h"
#include "gpu/kernels/host.h"
#include "gpu/kernels/host_emulated.h"
#include "gpu/probe.h"

namespace q {
namespace {

using namespace q::test;

// The trainer's tests run on the emulated device, and hand the choice back to
// the environment when they end.
class GpuTrainerTest : public testing::Test {
 protected:
  void SetUp() override {
    use_emulated_device();
    // Every build has the emulated device (fibers on POSIX and on Windows):
    // finding none is a fault, not a reason to pass without running.
    ASSERT_GT(dev_count(), 0) << "the emulated device is missing";
  }
  void TearDown() override { use_emulated_device(false); }
};
using GpuTrainerDeathTest = GpuTrainerTest;

struct Named {
  std::string name;
  std::vector<float> values;
};

// Every parameter array of the model, named, in the order of for_each_param
// (the order of the optimiser's moments).
std::vector<Named> params_of(const Model& m) {
  std::vector<Named> out{{"embed", m.embed.data}};
  for (size_t g = 0; g < m.pool.size(); ++g)
    for_each_block_tensor(m.pool[g], [&](const BlockTensorInfo& info, const auto& t) {
      auto v = values_of(t);
      out.push_back({fmt::format("group {} {}", g, info.name), std::vector<float>(v.begin(), v.end())});
    });
  out.push_back({"final_gain", m.final_gain});
  out.push_back({"out_w", m.out_w.data});
  out.push_back({"out_b", m.out_b.data});
  return out;
}

// Values laid out as the model's parameters (moments, gradients), cut into
// the model's named arrays.
std::vector<Named> like_params(const Model& m, const std::vector<float>& flat) {
  std::vector<Named> out = params_of(m);
  size_t at = 0;
  for (Named& n : out) {
    for (float& x : n.values) x = at < flat.size() ? flat[at++] : std::numeric_limits<float>::quiet_NaN();
  }
  EXPECT_EQ(at, flat.size());
  return out;
}

std::vector<Window> random_windows(size_t count, size_t t, size_t vocab, uint64_t seed) {
  InitRng rng(seed);
  std::vector<Window> out(count, Window(t));
  for (Window& w : out)
    for (size_t& id : w) id = rng.below(vocab);  // PAD (0) included now and then
  return out;
}

float rel(float a, float b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-6f); }

const OptimizerKind kOptimizers[] = {OptimizerKind::Sgd, OptimizerKind::AdamW};
const char* optimizer_name(OptimizerKind k) { return k == OptimizerKind::Sgd ? "SGD" : "AdamW"; }

// One step with lr 1 on both engines with the optimiser. What follows the
// gradient linearly is compared tensor by tensor as gradients: under SGD the
// update (minus the clipped, batch-mean gradient), under AdamW the first
// moment after its first update.
void expect_same_step(const Model& model, const std::vector<Window>& batch, size_t requested_len,
                      OptimizerKind optim = OptimizerKind::Sgd) {
  SCOPED_TRACE(optimizer_name(optim));
  std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, requested_len, optim);
  ASSERT_TRUE(gpu);
  gpu->upload_weights(model);

  const float gpu_eval = gpu->evaluate(batch);
  const float cpu_eval = evaluate(model, batch);
  EXPECT_LT(rel(gpu_eval, cpu_eval), 2e-5f) << gpu_eval << " vs " << cpu_eval;

  Model cpu_model = model;
  Workspace ws;
  Optimizer cpu_opt{.kind = optim};
  const float cpu_loss = train_step(cpu_model, batch, 1.0f, ws, cpu_opt);
  const float gpu_loss = gpu->train_step(batch, 1.0f);
  EXPECT_LT(rel(gpu_loss, cpu_loss), 2e-5f) << gpu_loss << " vs " << cpu_loss;
  EXPECT_LT(rel(gpu_loss, cpu_eval), 2e-5f);  // the step's loss is that of the weights before it

  std::vector<Named> cpu_moved, gpu_moved;
  if (optim == OptimizerKind::AdamW) {
    cpu_moved = like_params(model, cpu_opt.moments.m);
    gpu_moved = like_params(model, gpu->download_moments().m);
  } else {
    Model gpu_model = model;
    gpu->download_weights(gpu_model);
    const auto before = params_of(model);
    cpu_moved = params_of(cpu_model);
    gpu_moved = params_of(gpu_model);
    for (size_t i = 0; i < before.size(); ++i)
      for (size_t j = 0; j < before[i].values.size(); ++j) {
        cpu_moved[i].values[j] = before[i].values[j] - cpu_moved[i].values[j];
        gpu_moved[i].values[j] = before[i].values[j] - gpu_moved[i].values[j];
      }
  }
  ASSERT_EQ(cpu_moved.size(), gpu_moved.size());
  for (size_t i = 0; i < cpu_moved.size(); ++i) {
    SCOPED_TRACE(cpu_moved[i].name);
    const auto& c = cpu_moved[i].values;
    const auto& g = gpu_moved[i].values;
    ASSERT_EQ(c.size(), g.size());
    float scale = 0.0f;
    for (float x : c) scale = std::max(scale, std::fabs(x));
    float worst = 0.0f;
    size_t at = 0;
    for (size_t j = 0; j < c.size(); ++j) {
      const float e = std::fabs(c[j] - g[j]);
      if (!(e <= worst)) worst = e, at = j;
    }
    EXPECT_LE(worst, 1e-4f * scale + 1e-8f) << "worst at " << at << " of " << c.size() << ", gradient scale " << scale;
  }
}

struct Case {
  const char* name;
  TransformSpec root;
};

std::vector<Case> kinds() {
  return {
      {"full blocks", seq({res(blk(2, 12)), res(blk(2, 12))})},
      {"attention and feed-forward groups", seq({res(att(2)), res(ffn(12))})},
      {"bare groups without residuals", seq({att(4), ffn(10), blk(1, 6)})},
      {"tied recursion", rec(3, true, res(blk(2, 12)))},
      {"untied recursion", rec(2, false, res(blk(2, 12)))},
      {"nested residual spans", res(seq({blk(2, 12), res(seq({att(2), res(ffn(8))}))}))},
  };
}

TEST_F(GpuTrainerTest, AgreesWithTheCpuEngineForEveryKindOfModel) {
  for (const Case& c : kinds()) {
    SCOPED_TRACE(c.name);
    const Model model = build_model(genome(8, 11, c.root), 5);
    for (OptimizerKind optim : kOptimizers) {
      // One window of two tokens (one predicting row), one of nine, then three
      // packed side by side into one chunk.
      expect_same_step(model, {Window{4, 7}}, 2, optim);
      expect_same_step(model, random_windows(1, 9, 11, 1), 9, optim);
      expect_same_step(model, random_windows(3, 9, 11, 2), 9, optim);
    }
  }
}

// The CPU engine's update of the parameters with the gradients g (in the
// order of for_each_param): p - g lr for SGD, the engine's adamw_update for
// AdamW with the moments counted and sized as the engine's step does.
void cpu_update(Model& m, const std::vector<float>& g, float lr, Optimizer& opt) {
  AdamMoments& mo = opt.moments;
  float c1 = 0.0f, c2 = 0.0f;
  if (opt.kind == OptimizerKind::AdamW) {
    if (mo.m.size() != g.size() || mo.v.size() != g.size()) {
      mo = AdamMoments{};
      mo.m.assign(g.size(), 0.0f);
      mo.v.assign(g.size(), 0.0f);
    }
    mo.steps += 1;
    mo.beta1_power *= static_cast<double>(opt.adamw.beta1);
    mo.beta2_power *= static_cast<double>(opt.adamw.beta2);
    c1 = static_cast<float>(1.0 - mo.beta1_power);
    c2 = static_cast<float>(1.0 - mo.beta2_power);
  }
  size_t at = 0;
  for_each_param(m, [&](std::span<float> p, bool decays) {
    if (opt.kind == OptimizerKind::AdamW)
      adamw_update(p.data(), g.data() + at, mo.m.data() + at, mo.v.data() + at, p.size(), lr, opt.adamw, c1, c2, decays);
    else
      for (size_t i = 0; i < p.size(); ++i) p[i] = p[i] - g[at + i] * lr;
    at += p.size();
  });
}

// Bitwise, so that NaN values compare equal to themselves.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // Empty vectors may hold no storage at all, and memcmp takes no null pointer.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}
bool same_bits(const Model& a, const Model& b) {
  const auto pa = params_of(a), pb = params_of(b);
  for (size_t i = 0; i < pa.size(); ++i)
    if (!same_bits(pa[i].values, pb[i].values)) return false;
  return true;
}

TEST_F(GpuTrainerTest, UpdateFromTheDeviceGradientsIsTheCpuEnginesBitForBit) {
  // Several steps: the moments carry from one to the next; one step has lr 0
  // (a trial step of the time budget), one has a gradient large enough to clip.
  const float lrs[] = {0.01f, 0.0f, 0.003f, 0.01f};
  for (OptimizerKind optim : kOptimizers) {
    SCOPED_TRACE(optimizer_name(optim));
    Model model = build_model(genome(8, 11, seq({res(blk(2, 12)), res(ffn(10)), att(2)})), 6);
    std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, 9, optim);
    ASSERT_TRUE(gpu);
    gpu->upload_weights(model);
    Optimizer cpu{.kind = optim};
    for (size_t s = 0; s < std::size(lrs); ++s) {
      SCOPED_TRACE(fmt::format("step {}", s + 1));
      if (s == 3) {
        for (float& w : model.out_w.data) w *= 400.0f;
        gpu->upload_weights(model);
      }
      gpu->train_step(random_windows(3, 9, 11, 40 + s), lrs[s]);
      cpu_update(model, gpu->download_gradients(), lrs[s], cpu);
      Model got = model;
      gpu->download_weights(got);
      const auto want_p = params_of(model), got_p = params_of(got);
      for (size_t i = 0; i < want_p.size(); ++i)
        EXPECT_TRUE(same_bits(got_p[i].values, want_p[i].values)) << want_p[i].name;
      const AdamMoments& mo = gpu->download_moments();
      EXPECT_EQ(mo.steps, cpu.moments.steps);
      EXPECT_EQ(mo.beta1_power, cpu.moments.beta1_power);
      EXPECT_EQ(mo.beta2_power, cpu.moments.beta2_power);
      EXPECT_TRUE(same_bits(mo.m, cpu.moments.m));
      EXPECT_TRUE(same_bits(mo.v, cpu.moments.v));
    }
  }
}

TEST_F(GpuTrainerTest, ContinuedAdamWRunTakesTheUninterruptedStep) {
  // Through the trainer interface the runs use: the moments come out of one
  // backend and go into a new one built from the same weights.
  const Model model = build_model(genome(8, 11, seq({res(blk(2, 12)), res(blk(2, 12))})), 7);
  auto straight = create_gpu_backend(model, 9, OptimizerKind::AdamW);
  ASSERT_TRUE(straight);
  // Before any update: no moments, as the CPU engine has none.
  CpuBackend cpu(model, Optimizer{.kind = OptimizerKind::AdamW});
  ASSERT_TRUE((*straight)->moments());
  EXPECT_EQ(*(*straight)->moments(), *cpu.moments());

  for (uint64_t s = 0; s < 3; ++s) (*straight)->step(random_windows(3, 9, 11, 50 + s), 0.01f);
  const Model mid = (*straight)->weights();
  const AdamMoments saved = *(*straight)->moments();
  EXPECT_EQ(saved.steps, 3u);

  auto resumed = create_gpu_backend(mid, 9, OptimizerKind::AdamW);
  auto fresh = create_gpu_backend(mid, 9, OptimizerKind::AdamW);
  ASSERT_TRUE(resumed && fresh);
  (*resumed)->set_moments(saved);

  const std::vector<Window> next = random_windows(3, 9, 11, 60);
  for (auto* b : {&*straight, &*resumed, &*fresh}) (*b)->step(next, 0.01f);
  EXPECT_TRUE(same_bits((*resumed)->weights(), (*straight)->weights()));
  EXPECT_EQ(*(*resumed)->moments(), *(*straight)->moments());
  // Without the moments the same step goes elsewhere.
  EXPECT_FALSE(same_bits((*fresh)->weights(), (*straight)->weights()));
}

TEST_F(GpuTrainerTest, PackedWindowsAcrossTwoChunksAgreeWithTheCpuEngine) {
  // 2048 / 683 = 2 windows per chunk: the third window runs in a second chunk.
  const Model model = build_model(genome(8, 11, seq({res(blk(2, 12))})), 9);
  const std::vector<Window> batch = random_windows(3, 683, 11, 3);
  const ChunkShape shape = chunk_shape(batch, chunk_capacity(683, 1));
  EXPECT_EQ(shape.t, 683u);
  EXPECT_EQ(shape.per_chunk, 2u);
  expect_same_step(model, batch, 683);
}

TEST(ChunkPacking, CapacityAndShape) {
  EXPECT_EQ(chunk_capacity(32, 300), 2400u);
  EXPECT_EQ(chunk_capacity(32, 3), 2048u);
  EXPECT_EQ(chunk_capacity(5000, 3), 5000u);
  EXPECT_EQ(chunk_capacity(32, std::numeric_limits<uint64_t>::max()), std::numeric_limits<size_t>::max());

  // 100 windows of 32 at R = 2048: chunks of 64 and 36 windows.
  const std::vector<Window> hundred(100, Window(32, 2));
  const ChunkShape s = chunk_shape(hundred, 2048);
  EXPECT_EQ(s.t, 32u);
  EXPECT_EQ(s.per_chunk, 64u);
  // The longest window sets t, capped at R; an empty batch still gets t = 1.
  const std::vector<Window> mixed{Window(5), Window(40), Window(3)};
  EXPECT_EQ(chunk_shape(mixed, 2048).t, 40u);
  EXPECT_EQ(chunk_shape(mixed, 16).t, 16u);
  EXPECT_EQ(chunk_shape(mixed, 16).per_chunk, 1u);
  EXPECT_EQ(chunk_shape({}, 2048).t, 1u);
}

TEST(ChunkPacking, TargetsAndRowWeightsFollowEachWindow) {
  // Two windows of 4: the first has one PAD target, the second only PAD and
  // an id outside the vocabulary after its first id.
  const std::vector<int32_t> ids{3, 4, 0, 5, 6, 0, 9, 0};
  std::vector<int32_t> targets;
  std::vector<float> weights;
  chunk_targets(ids, 4, 8, targets, weights);
  EXPECT_EQ(targets, (std::vector<int32_t>{4, 0, 5, 0, 0, 0, 0, 0}));
  EXPECT_EQ(weights, (std::vector<float>{0.5f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST_F(GpuTrainerTest, StepsThatChangeNothing) {
  const Model model = build_model(genome(8, 11, seq({res(blk(2, 12))})), 4);
  std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, 8);
  ASSERT_TRUE(gpu);
  gpu->upload_weights(model);
  Model after = model;

  // An empty batch.
  EXPECT_EQ(gpu->train_step({}, 0.5f), 0.0f);
  EXPECT_EQ(gpu->evaluate({}), 0.0f);
  gpu->download_weights(after);
  EXPECT_TRUE(same_bits(after, model));

  // lr 0: the loss of the weights, which stay.
  const std::vector<Window> batch = random_windows(4, 8, 11, 6);
  EXPECT_EQ(gpu->train_step(batch, 0.0f), gpu->evaluate(batch));
  gpu->download_weights(after);
  EXPECT_TRUE(same_bits(after, model));

  // Windows of PAD after their first id predict nothing: loss 0, no gradient.
  const std::vector<Window> pads{Window{5, 0, 0, 0}, Window{7, 0, 0, 0}};
  EXPECT_EQ(gpu->train_step(pads, 1.0f), 0.0f);
  gpu->download_weights(after);
  EXPECT_TRUE(same_bits(after, model));
}

TEST_F(GpuTrainerTest, NaNGradientLeavesEveryParameterAndMomentUnchanged) {
  Model model = build_model(genome(8, 11, seq({res(blk(2, 12))})), 4);
  for (OptimizerKind optim : kOptimizers) {
    SCOPED_TRACE(optimizer_name(optim));
    std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, 8, optim);
    ASSERT_TRUE(gpu);
    Model poisoned = model;
    gpu->upload_weights(poisoned);
    gpu->train_step(random_windows(2, 8, 11, 6), 0.01f);  // moments to keep, under AdamW
    gpu->download_weights(poisoned);
    const AdamMoments kept = gpu->download_moments();
    poisoned.final_gain[0] = std::numeric_limits<float>::quiet_NaN();
    gpu->upload_weights(poisoned);
    EXPECT_TRUE(std::isnan(gpu->train_step(random_windows(2, 8, 11, 7), 1.0f)));
    Model after = model;
    gpu->download_weights(after);
    EXPECT_TRUE(same_bits(after, poisoned));
    const AdamMoments& now = gpu->download_moments();
    EXPECT_EQ(now.steps, kept.steps);
    EXPECT_TRUE(same_bits(now.m, kept.m));
    EXPECT_TRUE(same_bits(now.v, kept.v));
  }
}

TEST_F(GpuTrainerTest, ClipsTheGradientToNormTen) {
  // Output weights this large give a gradient far above norm 10; the update
  // with lr 1 is then the gradient scaled to norm 10, in the CPU's direction.
  Model model = build_model(genome(8, 11, seq({res(blk(2, 12))})), 4);
  for (float& w : model.out_w.data) w *= 400.0f;
  const std::vector<Window> batch = random_windows(2, 8, 11, 8);
  std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, 8);
  ASSERT_TRUE(gpu);
  gpu->upload_weights(model);
  gpu->train_step(batch, 1.0f);
  Model after = model;
  gpu->download_weights(after);
  double sq = 0.0;
  const auto p0 = params_of(model), p1 = params_of(after);
  for (size_t i = 0; i < p0.size(); ++i)
    for (size_t j = 0; j < p0[i].values.size(); ++j) {
      const double step = static_cast<double>(p0[i].values[j]) - p1[i].values[j];
      sq += step * step;
    }
  EXPECT_NEAR(std::sqrt(sq), 10.0, 1e-2);
  expect_same_step(model, batch, 8);
}

// A model of width 4096 whose only group has the given heads, with its
// arrays left empty: creation decides on the head size before it allocates
// any of them.
Model wide_model(size_t heads) {
  Model m;
  m.d_model = 4096;
  m.vocab_size = 8;
  BlockParams p;
  p.heads = heads;
  p.d_ff = 4;
  m.pool.push_back(p);
  m.slots = {0};
  m.root = blk(heads, 4);
  return m;
}

TEST_F(GpuTrainerTest, HeadSizeLimitIs2048) {
  EXPECT_FALSE(GpuTrainer::create(wide_model(1), 32));
  std::unique_ptr<GpuTrainer> two_heads = GpuTrainer::create(wide_model(2), 32);
  ASSERT_TRUE(two_heads);
  EXPECT_EQ(two_heads->capacity(), 2048u);
}

}  // namespace
}  // namespace q

namespace q {
namespace {

// The label of every launch: one per operation, and the inverse rotation's.
#define Q_LAUNCH_LABEL(name, params, args, geometry) #name,
const char* const kLabels[] = {Q_GPU_OPS(Q_LAUNCH_LABEL) "rope_heads_inv"};
#undef Q_LAUNCH_LABEL

struct StepCost {
  std::map<std::string, uint64_t> launches;  // per kernel label
  uint64_t total = 0;
  uint64_t downloads = 0;
  uint64_t allocs = 0;  // device allocations
};

StepCost one_step(GpuTrainer& gpu, const std::vector<Window>& batch) {
  StepCost before, after;
  for (const char* l : kLabels) before.launches[l] = emulated::last_launch(l).count;
  before.downloads = emulated::counters().downloads;
  before.allocs = emulated::counters().allocs;
  gpu.train_step(batch, 0.01f);
  StepCost cost;
  for (const char* l : kLabels) {
    cost.launches[l] = emulated::last_launch(l).count - before.launches[l];
    cost.total += cost.launches[l];
  }
  cost.downloads = emulated::counters().downloads - before.downloads;
  cost.allocs = emulated::counters().allocs - before.allocs;
  return cost;
}

TEST_F(GpuTrainerTest, OneChunkStepLaunchesEachKernelOncePerLayerAndHead) {
  // The default shape: d_model 32, two decoder blocks of 4 heads, windows of
  // 32 tokens, batches of 16 (one chunk of 512 rows).
  const size_t layers = 2, heads = 4, vocab = 60;
  const Model model = build_model(genome(32, vocab, seq({res(blk(heads, 96)), res(blk(heads, 96))})), 3);
  std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, 32);
  ASSERT_TRUE(gpu);
  gpu->upload_weights(model);
  one_step(*gpu, random_windows(16, 32, vocab, 1));
  const auto started = std::chrono::steady_clock::now();
  const std::clock_t cpu_started = std::clock();
  const StepCost sixteen = one_step(*gpu, random_windows(16, 32, vocab, 2));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_started) / CLOCKS_PER_SEC;
  // After the first step every buffer of the chunk comes from the pool.
  EXPECT_EQ(sixteen.allocs, 0u);
  const StepCost one = one_step(*gpu, random_windows(1, 32, vocab, 3));
  // The launches do not grow with the batch: every launch covers the chunk.
  EXPECT_EQ(sixteen.launches, one.launches);
  EXPECT_EQ(sixteen.launches.at("softmax"), layers * heads);
  EXPECT_EQ(sixteen.launches.at("block_causal_mask"), layers * heads);
  EXPECT_EQ(sixteen.launches.at("softmax_backward"), layers * heads);
  EXPECT_EQ(sixteen.launches.at("rope_heads"), 2 * layers);
  EXPECT_EQ(sixteen.launches.at("rope_heads_inv"), 2 * layers);
  EXPECT_EQ(sixteen.launches.at("cross_entropy_forward"), 1u);
  EXPECT_EQ(sixteen.launches.at("gather"), 1u);
  EXPECT_EQ(sixteen.launches.at("scatter_add"), 1u);
  // The loss and the norm: the only two values that come back in a step.
  EXPECT_EQ(sixteen.downloads, 2u);
  RecordProperty("launches_per_step", std::to_string(sixteen.total));
  RecordProperty("emulated_step_ms", std::to_string(seconds * 1000.0));
  std::printf("one step of 16 x 32 tokens, d_model 32, 2 blocks of 4 heads: %llu launches, emulated in %.1f ms "
              "(%.1f ms of processor time)\n",
              static_cast<unsigned long long>(sixteen.total), seconds * 1000.0, cpu_seconds * 1000.0);
}

}  // namespace
}  // namespace q

namespace q {
namespace {

TEST_F(GpuTrainerDeathTest, AFailedKernelStopsTheDownloadBeforeAnyWeightIsUsed) {
  const Model model = build_model(genome(8, 11, seq({res(blk(2, 12))})), 4);
  EXPECT_DEATH(
      {
        std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, 8);
        gpu->upload_weights(model);
        gpu->train_step(random_windows(2, 8, 11, 9), 0.1f);
        emulated::fail_next_sync();
        Model host = model;
        gpu->download_weights(host);
      },
      "CUDA sync error 700 — aborting to prevent weight/checkpoint corruption");
}

}  // namespace
}  // namespace q
