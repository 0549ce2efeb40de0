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
//   gradients do (the update itself is one exact-order subtraction each).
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

// Every parameter of the model, named, in the trainer's order.
std::vector<Named> params_of(const Model& m) {
  std::vector<Named> out;
  for (size_t g = 0; g < m.pool.size(); ++g)
    for_each_block_tensor(m.pool[g], [&](const BlockTensorInfo& info, const auto& t) {
      auto v = values_of(t);
      out.push_back({fmt::format("group {} {}", g, info.name), std::vector<float>(v.begin(), v.end())});
    });
  out.push_back({"embed", m.embed.data});
  out.push_back({"out_w", m.out_w.data});
  out.push_back({"out_b", m.out_b.data});
  out.push_back({"final_gain", m.final_gain});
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

// One step with lr 1 on both engines; the update of each value is minus its
// (clipped, batch-mean) gradient, so the two updates are compared tensor by
// tensor as gradients.
void expect_same_step(const Model& model, const std::vector<Window>& batch, size_t requested_len) {
  std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, requested_len);
  ASSERT_TRUE(gpu);
  gpu->upload_weights(model);

  const float gpu_eval = gpu->evaluate(batch);
  const float cpu_eval = evaluate(model, batch);
  EXPECT_LT(rel(gpu_eval, cpu_eval), 2e-5f) << gpu_eval << " vs " << cpu_eval;

  Model cpu_model = model;
  const float cpu_loss = train_step(cpu_model, batch, 1.0f);
  const float gpu_loss = gpu->train_step(batch, 1.0f);
  EXPECT_LT(rel(gpu_loss, cpu_loss), 2e-5f) << gpu_loss << " vs " << cpu_loss;
  EXPECT_LT(rel(gpu_loss, cpu_eval), 2e-5f);  // the step's loss is that of the weights before it

  Model gpu_model = model;
  gpu->download_weights(gpu_model);
  const auto before = params_of(model), cpu_after = params_of(cpu_model), gpu_after = params_of(gpu_model);
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].name);
    const auto& p = before[i].values;
    float scale = 0.0f;
    for (size_t j = 0; j < p.size(); ++j) scale = std::max(scale, std::fabs(cpu_after[i].values[j] - p[j]));
    float worst = 0.0f;
    size_t at = 0;
    for (size_t j = 0; j < p.size(); ++j) {
      const float cpu_grad = p[j] - cpu_after[i].values[j];
      const float gpu_grad = p[j] - gpu_after[i].values[j];
      const float e = std::fabs(cpu_grad - gpu_grad);
      if (!(e <= worst)) worst = e, at = j;
    }
    EXPECT_LE(worst, 1e-4f * scale + 1e-8f) << "worst at " << at << " of " << p.size() << ", gradient scale " << scale;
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
    // One window of two tokens (one predicting row), one of nine, then three
    // packed side by side into one chunk.
    expect_same_step(model, {Window{4, 7}}, 2);
    expect_same_step(model, random_windows(1, 9, 11, 1), 9);
    expect_same_step(model, random_windows(3, 9, 11, 2), 9);
  }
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

// Bitwise, so that NaN parameters compare equal to themselves.
bool same_bits(const Model& a, const Model& b) {
  const auto pa = params_of(a), pb = params_of(b);
  for (size_t i = 0; i < pa.size(); ++i)
    if (std::memcmp(pa[i].values.data(), pb[i].values.data(), pa[i].values.size() * sizeof(float)) != 0) return false;
  return true;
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

TEST_F(GpuTrainerTest, NaNGradientLeavesEveryParameterUnchanged) {
  Model model = build_model(genome(8, 11, seq({res(blk(2, 12))})), 4);
  model.final_gain[0] = std::numeric_limits<float>::quiet_NaN();
  std::unique_ptr<GpuTrainer> gpu = GpuTrainer::create(model, 8);
  ASSERT_TRUE(gpu);
  gpu->upload_weights(model);
  EXPECT_TRUE(std::isnan(gpu->train_step(random_windows(2, 8, 11, 7), 1.0f)));
  Model after = model;
  gpu->download_weights(after);
  EXPECT_TRUE(same_bits(after, model));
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
