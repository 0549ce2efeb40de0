// The instruction-set builds of the kernels: choosing one, and the same bits
// from each. The whole engine test program also runs once per build (ctest
// names those runs "avx2:..." and "generic:..."); a build the processor
// cannot run is skipped there, with the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/rng.h"
#include "engine/isa.h"
#include "engine/model.h"
#include "engine/test_trees.h"

namespace q {
namespace {

using kern::Isa;

// Skips every test of the program when QUORRIDGE_ISA names a build that this
// processor cannot run.
class RequestedIsaSupported : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* want = std::getenv("QUORRIDGE_ISA");
    if (want == nullptr) return;
    for (Isa isa : kern::all_isas())
      if (kern::isa_name(isa) == want && !kern::isa_supported(isa))
        GTEST_SKIP() << "this processor cannot run the " << want << " kernels";
  }
};
[[maybe_unused]] ::testing::Environment* const kIsaEnvironment =
    ::testing::AddGlobalTestEnvironment(new RequestedIsaSupported);

TEST(Isa, RequestsAreNamesOfSupportedBuilds) {
  EXPECT_EQ(kern::parse_isa_request(nullptr).value(), std::nullopt);
  EXPECT_EQ(kern::parse_isa_request("").value(), std::nullopt);
  EXPECT_EQ(kern::parse_isa_request("generic").value(), Isa::Generic);
  for (const char* bad : {"AVX2", "sse", "avx512 ", "native"}) {
    const auto r = kern::parse_isa_request(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "QUORRIDGE_ISA=" + std::string(bad) +
                             ": unknown instruction set (one of: avx512, avx2, generic)");
  }
  for (Isa isa : kern::all_isas()) {
    const std::string name(kern::isa_name(isa));
    const auto r = kern::parse_isa_request(name.c_str());
    if (kern::isa_supported(isa)) {
      EXPECT_EQ(r.value(), isa);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "QUORRIDGE_ISA=" + name + ": this processor cannot run the " + name + " kernels");
    }
  }
  EXPECT_TRUE(kern::isa_supported(kern::best_isa()));
}

// Two training steps and the logits after them, on a model whose widths
// leave vector tails everywhere: a model width of 40, heads of 10 (rotary
// through the padded row), a feed-forward width of 72, 300 ids, and 37
// positions (a loss block narrower than sixteen).
struct StepResult {
  float loss1, loss2;
  std::vector<float> logits, embed, out_w;
};

StepResult two_steps() {
  using namespace test;
  Genome g = genome(40, 300, seq({res(blk(4, 72)), rec(2, true, res(att(4))), ffn(56)}));
  Model m = build_model(g, 4242);
  InitRng rng(7);
  std::vector<std::vector<size_t>> batch(3, std::vector<size_t>(37));
  for (auto& s : batch)
    for (size_t& id : s) id = rng.below(300);
  Workspace ws;
  StepResult r;
  r.loss1 = train_step(m, batch, 0.05f, ws);
  r.loss2 = train_step(m, batch, 0.05f, ws);
  r.logits = forward(m, batch[1]).logits.data;
  r.embed = m.embed.data;
  r.out_w = m.out_w.data;
  return r;
}

TEST(Isa, WholeTrainingStepGivesTheSameBitsOnEveryBuild) {
  const Isa before = kern::active_isa();
  kern::use_isa(Isa::Generic);
  const StepResult want = two_steps();
  for (Isa isa : kern::all_isas()) {
    if (!kern::isa_supported(isa) || isa == Isa::Generic) continue;
    SCOPED_TRACE(std::string(kern::isa_name(isa)));
    kern::use_isa(isa);
    const StepResult got = two_steps();
    EXPECT_EQ(got.loss1, want.loss1);
    EXPECT_EQ(got.loss2, want.loss2);
    EXPECT_EQ(got.logits, want.logits);
    EXPECT_EQ(got.embed, want.embed);
    EXPECT_EQ(got.out_w, want.out_w);
  }
  kern::use_isa(before);
}

}  // namespace
}  // namespace q
