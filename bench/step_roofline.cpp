// Where a training step's time goes: every operation of one step of the
// default training shape, for the Tang-poem vocabulary (5,919) and the English
// one (87), timed alone on one worker with the step's own kernels and shapes,
// with its arithmetic and the bytes it must move at least. The table sets each
// against the whole step measured on one worker and against the product
// ceiling of the build in use (multiply-then-add chains, no fused
// multiply-add), so that the gap shows where the step is not limited by the
// core. The whole step on every worker closes the table.
//
// Usage: step_roofline [seconds per measurement, default 0.3]
// QUORRIDGE_ISA picks the instruction set as for the program.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "core/rng.h"
#include "engine/isa.h"
#include "engine/kernels.h"
#include "engine/kernels/table.h"
#include "engine/model.h"
#include "engine/pass.h"
#include "engine/pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using q::kern::Epilogue;

struct Shape {
  const char* name;
  size_t d, layers, heads, d_ff, window, batch, vocab;
};
constexpr Shape SHAPES[] = {{"Tang", 32, 2, 4, 96, 32, 16, 5919}, {"English", 32, 2, 4, 96, 32, 16, 87}};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Seconds per call of fn: the best of five rounds of at least `seconds`
// each, in processor time of the whole process (a busy machine slows the wall
// clock far more than it slows the work itself).
double per_call(const std::function<void()>& fn, double seconds) {
  fn();
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const double c0 = cpu_seconds();
    size_t calls = 0;
    do {
      fn();
      ++calls;
    } while (cpu_seconds() - c0 < seconds / 5);
    best = std::min(best, (cpu_seconds() - c0) / static_cast<double>(calls));
  }
  return best;
}

// The best wall-clock seconds per call over five rounds.
double per_call_wall(const std::function<void()>& fn, double seconds) {
  fn();
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    const Clock::time_point t0 = Clock::now();
    size_t calls = 0;
    double el = 0;
    do {
      fn();
      ++calls;
      el = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (el < seconds / 5);
    best = std::min(best, el / static_cast<double>(calls));
  }
  return best;
}

struct Row {
  std::string op;
  double flop, bytes, seconds;  // per step
};

std::vector<float> filled(size_t n, q::InitRng& rng, float scale) {
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(rng.next_unit_f64() * 2.0 - 1.0) * scale;
  return v;
}

void table_for(const Shape& s, double seconds, double peak1) {
  const size_t d = s.d, t = s.window, v = s.vocab, b = s.batch, f = s.d_ff, h = s.heads;
  q::Model m = q::build_model(q::seed_genome(1, d, s.layers, h, f, v), q::DEFAULT_INIT_SEED);
  q::InitRng rng(7);
  std::vector<std::vector<size_t>> batch(b, std::vector<size_t>(t));
  for (auto& w : batch)
    for (size_t& id : w) id = 1 + rng.below(v - 1);

  // One sequence's buffers, as a lane holds them.
  std::vector<float> out_wt(v * d), xft = filled(d * t, rng, 1.0f), xf = filled(t * d, rng, 1.0f);
  q::kern::transpose(out_wt.data(), m.out_w.data.data(), d, v);
  std::vector<float> lt(v * t), dlt(v * t), dx(t * d), wgrad(v * d, 0.0f), bgrad(v, 0.0f);
  std::vector<float> term(t);
  std::vector<size_t> y(t);
  for (size_t i = 0; i < t; ++i) y[i] = i + 1 < t ? batch[0][i + 1] : v;
  bool bad[64];
  q::kern::matmul_serial(lt.data(), out_wt.data(), xft.data(), v, d, t, Epilogue::StoreRowBias,
                         m.out_b.data.data());

  const double bf = static_cast<double>(b), F = sizeof(float);
  std::vector<Row> rows;
  auto add = [&](std::string op, double flop, double bytes, const std::function<void()>& fn) {
    rows.push_back({std::move(op), flop * bf, bytes * bf, per_call(fn, seconds) * bf});
  };
  const double VT = static_cast<double>(v * t), Vd = static_cast<double>(v * d), Td = static_cast<double>(t * d);
  add("logits = out_w^T xf^T + out_b", 2.0 * VT * d, F * (Vd + VT), [&] {
    q::kern::matmul_serial(lt.data(), out_wt.data(), xft.data(), v, d, t, Epilogue::StoreRowBias,
                           m.out_b.data.data());
  });
  // Per logit: the maximum, exp (counted as its 16 operations), the sum, a
  // division and a multiply.
  add("loss and its gradient", 20.0 * VT, F * 2 * VT, [&] {
    q::kern::xent_cols(dlt.data(), lt.data(), y.data(), t, v, 1.0f / 31, term.data(), bad);
  });
  // Validation's forward-only loss (no gradient): the maximum, exp and sum.
  rows.push_back({"(validation: loss without gradient)", 18.0 * VT * bf, F * VT * bf, per_call([&] {
                    q::kern::xent_cols(nullptr, lt.data(), y.data(), t, v, 1.0f / 31, term.data(), bad);
                  }, seconds) * bf});
  add("dxf = dl out_w^T", 2.0 * VT * d, F * (Vd + VT), [&] {
    q::kern::matmul_t1(dx.data(), dlt.data(), out_wt.data(), v, t, d, Epilogue::Store, nullptr, false);
  });
  add("out_w gradient += dl^T xf", 2.0 * VT * d, F * (2 * Vd + VT), [&] {
    q::kern::matmul_serial(wgrad.data(), dlt.data(), xf.data(), v, t, d, Epilogue::Accumulate);
  });
  add("out_b gradient += row sums of dl^T", VT, F * (VT + v),
      [&] { q::kern::row_sums_acc(bgrad.data(), dlt.data(), v, t); });

  // The blocks, forward and backward, as a lane runs them (causal, products
  // on this thread).
  q::Scratch sc;
  sc.shared = false;
  std::vector<q::BlockTrace> traces(m.slots.size());
  std::vector<std::vector<float>> xs(m.slots.size() + 1, std::vector<float>(t * d));
  xs[0] = filled(t * d, rng, 1.0f);
  std::vector<q::BlockGrads> grads;
  for (size_t k : m.slots) grads.push_back(q::zero_grads(m.pool[k]));
  std::vector<q::BlockT> wt(m.pool.size());
  for (size_t k = 0; k < m.pool.size(); ++k) wt[k].make(m.pool[k], d);
  std::vector<float> g(t * d, 0.01f), gx(t * d);
  const double per_block_fwd = 2.0 * t * d * d * 4 + 2.0 * t * d * f * 3 + 2.0 * 2 * t * t * d;
  const double L = static_cast<double>(m.slots.size());
  add("blocks forward", L * per_block_fwd, L * F * (4 * d * d + 3 * d * f + 12 * Td), [&] {
    for (size_t i = 0; i < m.slots.size(); ++i)
      q::block_forward_into(xs[i + 1].data(), traces[i], m.pool[m.slots[i]], xs[i].data(), t, d, sc);
  });
  add("blocks backward", 2 * L * per_block_fwd, L * F * (8 * d * d + 6 * d * f + 24 * Td), [&] {
    for (size_t i = m.slots.size(); i-- > 0;) {
      q::block_backward_into(gx.data(), grads[i], m.pool[m.slots[i]], traces[i], g.data(), t, d, sc,
                             &wt[m.slots[i]], true);
    }
  });
  // Once per step, not per sequence: the transposed copies of the weights
  // and the update of every parameter.
  const double params = static_cast<double>(q::param_count(m));
  rows.push_back({"weights transposed for the step", 0, F * 2 * (Vd + L * (4 * d * d + 3 * d * f)), per_call([&] {
                    q::kern::transpose(out_wt.data(), m.out_w.data.data(), d, v);
                    for (size_t k = 0; k < m.pool.size(); ++k) wt[k].make(m.pool[k], d);
                  }, seconds)});
  q::ModelGrads mg;
  mg.shape_like(m);
  q::Model upd = m;
  rows.push_back({"average, clip, update", 4 * params, F * 5 * params, per_call([&] {
                    q::apply_gradients(upd, mg, 1.0f / 16, 0.0f);
                  }, seconds)});

  // The whole step: on one worker (to set the rows against), then on all.
  q::Workspace ws;
  q::Model stepper = m;
  q::set_pool_threads(1);
  const double step1 = per_call([&] { q::train_step(stepper, batch, 0.0f, ws); }, seconds * 2);
  q::set_pool_threads(0);
  const size_t workers = q::pool_threads();
  q::Workspace ws_all;
  const double step_cpu = per_call([&] { q::train_step(stepper, batch, 0.0f, ws_all); }, seconds * 2);
  const double step_wall = per_call_wall([&] { q::train_step(stepper, batch, 0.0f, ws_all); }, seconds * 2);

  double flop = 0, listed = 0;
  for (const Row& r : rows)
    if (r.op[0] != '(') flop += r.flop, listed += r.seconds;
  std::printf("\n%s: d_model %zu, %zu layers, %zu heads, d_ff %zu, window %zu, batch %zu, vocabulary %zu\n", s.name,
              d, s.layers, h, f, t, b, v);
  std::printf("%-36s %9s %9s %9s %8s %7s %9s\n", "operation (per step)", "MFLOP", "MB", "ms", "GFLOP/s", "share",
              "of peak");
  auto line = [&](const std::string& op, double fl, double by, double sec) {
    std::printf("%-36s %9.1f %9.2f %9.3f %8.1f %6.1f%% %8.0f%%\n", op.c_str(), fl / 1e6, by / 1e6, sec * 1e3,
                fl / sec / 1e9, 100 * sec / step1, 100 * fl / sec / 1e9 / peak1);
  };
  for (const Row& r : rows) line(r.op, r.flop, r.bytes, r.seconds);
  std::printf("%-36s %9s %9s %9.3f %8s %6.1f%%\n", "the rest (step minus the rows)", "", "", (step1 - listed) * 1e3,
              "", 100 * (step1 - listed) / step1);
  line("whole step, 1 worker", flop, 0, step1);
  std::printf("%-36s %9.1f %9s %9.3f %8.1f  (wall %.3f ms: %.1f steps/s, %.1f GFLOP/s)\n",
              ("whole step, " + std::to_string(workers) + " workers, CPU").c_str(), flop / 1e6, "", step_cpu * 1e3,
              flop / step_cpu / 1e9, step_wall * 1e3, 1 / step_wall, flop / step_wall / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
  // The ceiling of one worker per processor second: the products' own
  // multiply-then-add chains (no fused multiply-add) on the build's vectors.
  const auto loop = q::kern::table().mul_add_loop;
  double ops = 0;
  const double chain = per_call([&] { ops = loop(size_t{1} << 14); }, seconds);
  const double peak1 = ops / chain / 1e9;
  std::printf("instruction set %s; product ceiling (multiply then add, no fused multiply-add): %.1f GFLOP/s per "
              "processor second of one worker\n",
              std::string(q::kern::isa_name(q::kern::active_isa())).c_str(), peak1);
  std::printf("times are processor seconds of one worker, the best of five rounds; shares are of the whole step on "
              "one worker\n");
  for (const Shape& s : SHAPES) table_for(s, seconds, peak1);
}
