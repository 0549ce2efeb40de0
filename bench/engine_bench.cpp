// Engine benchmarks: training steps and evaluation for the two reference
// shapes, the matrix product on the model's shapes and on 512^3, and the
// machine's measured multiply-add peak. run.sh compares them with the same
// model in PyTorch measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/rng.h"
#include "engine/kernels.h"
#include "engine/model.h"
#include "engine/pool.h"

namespace {

struct Shape {
  size_t d, layers, heads, d_ff, window, batch, vocab;
};
constexpr Shape S3000{32, 2, 4, 96, 32, 16, 3000};
constexpr Shape S100{32, 2, 4, 96, 32, 16, 100};
constexpr Shape M3000{128, 4, 4, 384, 64, 16, 3000};
// A long window, where attention's T x T products outweigh the rest: the shape
// that shows what skipping the masked half of causal attention is worth.
constexpr Shape L512{64, 2, 4, 192, 512, 4, 100};
// The default Tang run's validation: 1,371 windows through the 5,919-way output.
constexpr Shape TANG_VAL{32, 2, 4, 96, 32, 1371, 5919};
// The default training steps on Tang poems and on English text.
constexpr Shape TANG{32, 2, 4, 96, 32, 16, 5919};
constexpr Shape ENGLISH{32, 2, 4, 96, 32, 16, 87};

std::vector<std::vector<size_t>> make_batch(const Shape& s, uint64_t seed) {
  q::InitRng rng(seed);
  std::vector<std::vector<size_t>> b(s.batch, std::vector<size_t>(s.window));
  for (auto& w : b)
    for (size_t& id : w) id = 1 + rng.below(s.vocab - 1);
  return b;
}

q::Model make_model(const Shape& s) {
  return q::build_model(q::seed_genome(1, s.d, s.layers, s.heads, s.d_ff, s.vocab), q::DEFAULT_INIT_SEED);
}

void train_step(benchmark::State& st, Shape s) {
  q::Model m = make_model(s);
  const auto batch = make_batch(s, 1);
  q::Workspace ws;
  q::train_step(m, batch, 1e-3f, ws);
  for (auto _ : st) benchmark::DoNotOptimize(q::train_step(m, batch, 1e-3f, ws));
  st.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void evaluate(benchmark::State& st, Shape s) {
  const q::Model m = make_model(s);
  const auto batch = make_batch(s, 2);
  q::Workspace ws;
  q::evaluate(m, batch, ws);
  for (auto _ : st) benchmark::DoNotOptimize(q::evaluate(m, batch, ws));
  st.counters["batches_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(train_step, S3000, S3000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(train_step, TANG, TANG)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(train_step, ENGLISH, ENGLISH)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(train_step, S100, S100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(train_step, M3000, M3000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(train_step, L512, L512)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(evaluate, S3000, S3000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(evaluate, S100, S100)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(evaluate, M3000, M3000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(evaluate, TANG_VAL, TANG_VAL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// out [m, n] = a [m, k] b [k, n] through the pool; 2mkn flops.
void matmul(benchmark::State& st) {
  const size_t m = st.range(0), k = st.range(1), n = st.range(2);
  q::InitRng rng(3);
  std::vector<float> a(m * k), b(k * n), out(m * n);
  for (float& x : a) x = static_cast<float>(rng.next_unit_f64());
  for (float& x : b) x = static_cast<float>(rng.next_unit_f64());
  for (auto _ : st) {
    q::kern::matmul(out.data(), a.data(), b.data(), m, k, n);
    benchmark::ClobberMemory();
  }
  st.counters["GFLOPs"] = benchmark::Counter(2.0 * m * k * n * st.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(matmul)
    ->ArgNames({"m", "k", "n"})
    ->Args({32, 32, 3000})    // logits of shape S
    ->Args({32, 32, 96})      // feed-forward of shape S
    ->Args({64, 128, 3000})   // logits of shape M
    ->Args({64, 128, 384})    // feed-forward of shape M
    ->Args({64, 384, 128})    // down projection of shape M
    ->Args({64, 128, 128})    // attention projections of shape M
    ->Args({512, 512, 512})
    ->UseRealTime();

// The processor's peak: independent fused multiply-adds on sixteen lanes (or
// eight without AVX-512), one copy per thread.
__attribute__((target("avx512f,fma"))) double fma_loop_512(long iters) {
  typedef float v16 __attribute__((vector_size(64)));
  v16 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = v16{} + 0.5f * i;
  const v16 m = v16{} + 0.999999f, c = v16{} + 1e-7f;
  for (long it = 0; it < iters; ++it)
    for (int i = 0; i < 12; ++i) acc[i] = __builtin_ia32_vfmaddps512_mask(acc[i], m, c, -1, 4);
  float s = 0;
  for (int i = 0; i < 12; ++i) s += acc[i][0];
  benchmark::DoNotOptimize(s);
  return 12.0 * 16 * 2 * iters;
}
__attribute__((target("avx2,fma"))) double fma_loop_256(long iters) {
  typedef float v8 __attribute__((vector_size(32)));
  v8 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = v8{} + 0.5f * i;
  const v8 m = v8{} + 0.999999f, c = v8{} + 1e-7f;
  for (long it = 0; it < iters; ++it)
    for (int i = 0; i < 12; ++i) acc[i] = __builtin_ia32_vfmaddps256(acc[i], m, c);
  float s = 0;
  for (int i = 0; i < 12; ++i) s += acc[i][0];
  benchmark::DoNotOptimize(s);
  return 12.0 * 8 * 2 * iters;
}

void peak(benchmark::State& st) {
  const bool has512 = __builtin_cpu_supports("avx512f");
  double flops = 0;
  for (auto _ : st) flops += has512 ? fma_loop_512(1 << 20) : fma_loop_256(1 << 20);
  st.counters["GFLOPs"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(peak)->UseRealTime()->Threads(1)->Threads(2);

// The products' own ceiling: multiply-then-add chains (no fused multiply-add,
// which the engine's order of operations rules out) on the vectors of the
// build in use, on one worker and on every worker.
void product_peak(benchmark::State& st) {
  q::set_pool_threads(static_cast<size_t>(st.range(0)));
  double gflops = 0;
  for (auto _ : st) gflops = std::max(gflops, q::kern::product_peak_gflops(0.05));
  st.counters["GFLOPs"] = gflops;
  q::set_pool_threads(0);
}
BENCHMARK(product_peak)->ArgName("workers")->Arg(1)->Arg(2)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
