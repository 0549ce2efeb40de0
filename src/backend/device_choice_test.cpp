// The device choice against a scripted GPU: every way of staying on the CPU,
// the caller's bar for the first evaluation, the model left untouched, and
// the --gpu-only error of each way.
#include "backend/device_choice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace q {
namespace {

// A device trainer whose every evaluation returns a fixed loss.
class FixedLoss final : public StepBackend {
 public:
  FixedLoss(const Model& m, float loss) : m_(m), loss_(loss) {}
  float step(std::span<const Window>, float) override { return loss_; }
  float evaluate(std::span<const Window>) override { return loss_; }
  const Model& weights() override { return m_; }

 private:
  Model m_;
  float loss_;
};

struct FakeGpu {
  bool accepts = true;
  float loss = 2.0f;
  int created = 0;
  uint64_t free = 300ull << 20;

  GpuAccess access() {
    GpuAccess g;
    g.device_name = "Fake";
    g.total_memory = 1024ull << 20;
    g.free_memory = [this] { return free; };
    g.create = [this](const Model& m, size_t, OptimizerKind) -> Result<std::unique_ptr<StepBackend>> {
      ++created;
      if (!accepts) return err("out of memory");
      return std::make_unique<FixedLoss>(m, loss);
    };
    return g;
  }
};

Model small_model() {
  Genome g = seed_genome(1, 8, 1, 2, 24, 10);
  g.max_seq = 8;
  return build_model(g, 3);
}

TEST(ChooseDevice, StaysOnTheCpuForEachReason) {
  const Model m = small_model();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    bool use_gpu, device, accepts;
    float loss, bar;
    CpuReason want;
  } cases[] = {
      {"not requested", false, true, true, 2.0f, 0.0f, CpuReason::NotRequested},
      {"no device", true, false, true, 2.0f, 0.0f, CpuReason::NoDevice},
      {"no trainer", true, true, false, 2.0f, 0.0f, CpuReason::NoTrainer},
      {"NaN", true, true, true, nan, 0.0f, CpuReason::BadLoss},
      {"zero", true, true, true, 0.0f, 0.0f, CpuReason::BadLoss},
      {"at the caller's bar", true, true, true, 0.05f, 0.05f, CpuReason::BadLoss},
      {"above the bar", true, true, true, 0.06f, 0.05f, CpuReason::None},
      {"positive, bar 0", true, true, true, 0.01f, 0.0f, CpuReason::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGpu fake;
    fake.accepts = c.accepts;
    fake.loss = c.loss;
    GpuAccess access = c.device ? fake.access() : GpuAccess{};
    DeviceChoice d = choose_device(m, {}, 8, c.use_gpu, c.bar, access);
    EXPECT_EQ(d.reason, c.want);
    EXPECT_EQ(d.gpu != nullptr, c.want == CpuReason::None);
    // The device is only asked for a trainer when one could be used.
    EXPECT_EQ(fake.created, c.use_gpu && c.device ? 1 : 0);
  }
}

TEST(ChooseDevice, ReportsTheDeviceAndItsMemory) {
  FakeGpu fake;
  fake.accepts = false;
  DeviceChoice refused = choose_device(small_model(), {}, 8, true, 0.0f, fake.access());
  EXPECT_EQ(refused.device_name, "Fake");
  EXPECT_EQ(refused.free_memory, 300ull << 20);
  EXPECT_EQ(refused.total_memory, 1024ull << 20);

  fake.accepts = true;
  fake.loss = 3.5f;
  DeviceChoice chosen = choose_device(small_model(), {}, 8, true, 0.0f, fake.access());
  ASSERT_TRUE(chosen.gpu);
  EXPECT_EQ(chosen.first_loss, 3.5f);
  EXPECT_EQ(chosen.device_name, "Fake");
}

// One mapping from the reason a model stays on the CPU to the --gpu-only
// error, for the training run and the scoring alike; only an unusable first
// loss is worded by the caller.
TEST(GpuOnlyRefusal, NamesWhyTheGpuWasNotUsed) {
  const auto loss_text = [](float loss) { return "loss " + std::to_string(loss); };
  struct Case {
    CpuReason reason;
    std::optional<std::string> want;
  } cases[] = {
      {CpuReason::None, std::nullopt},
      {CpuReason::NotRequested, "--gpu-only was requested but no CUDA device is available"},
      {CpuReason::NoDevice, "--gpu-only was requested but no CUDA device is available"},
      {CpuReason::NoTrainer, "--gpu-only was requested but no GPU trainer could be created"},
      {CpuReason::BadLoss, "loss 0.250000"},
  };
  for (const auto& c : cases) {
    DeviceChoice choice;
    choice.reason = c.reason;
    choice.first_loss = 0.25f;
    EXPECT_EQ(gpu_only_refusal(choice, loss_text), c.want) << static_cast<int>(c.reason);
  }
}

}  // namespace
}  // namespace q
