/*
 * Runs the evolve search that works to a compute budget instead of generations. parse_budget turns
 * the --budget text into a duration or a count of default-architecture steps,
 * budget_option_conflict refuses the generational options, and budget_settings fills unset options
 * from FAST_RECIPE. budget_screen then shows the banner, turns the budget into FLOPs (or takes the
 * resumed journal's state), shows the rung plan and runs run_budget_search. BudgetScreen acts as
 * both observer and file keeper during that search and reads rung results from the same
 * BudgetState the search fills. Afterwards the outcome is shown and logged, the winner is
 * retrained and saved, and the journal is closed.
 */
#include "cli/evolve_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/recipe.h"
#include "cli/commands.h"
#include "cli/evolve_search.h"
#include "cli/probed_device.h"
#include "cli/train_cmd.h"
#include "core/saturating.h"
#include "core/text.h"
#include "core/version.h"
#include "evolve/budget_search.h"
#include "evolve/distributed.h"
#include "engine/pool.h"
#include "evolve/noise.h"
#include "genome/genome_recipe.h"
#include "gpu/probe.h"
#include "platform/clock.h"
#include "ui/progress.h"
#include "ui/screen.h"

namespace q {

namespace {

// Passed to fixed() when a genome has no val_loss.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every optimizer kind other than AdamW is named "sgd".
std::string optim_name(OptimizerKind k) { return k == OptimizerKind::AdamW ? "adamw" : "sgd"; }

// The recipe the candidates train with, as a genome file carries it.
GenomeRecipe search_recipe(const EvolveArgs& a) {
  // The optimizer comes from FAST_RECIPE; lr, batch and seq come from the run's settings, which
  // budget_settings has already filled.
  return GenomeRecipe{optim_name(FAST_RECIPE.optim), a.lr, a.batch, a.seq};
}

// The default architecture's cost of one step, the unit budgets are shown in.
uint64_t default_step_flops(const EvolveArgs& a, uint64_t vocab) {
  // Clamped to at least 1 because rung budgets, the plan's step counts and candidates_for all
  // divide FLOPs by this value.
  return std::max<uint64_t>(model_cost(default_architecture(a, vocab), a.seq).step_flops(a.seq, a.batch), 1);
}

// Uses the largest unit the value reaches: 3.5e12 gives "3.50 TFLOP". Anything below 1e9 is shown
// in MFLOP, so 2e8 gives "200.00 MFLOP".
std::string flops_text(double flops) {
  if (flops >= 1e15) return fmt::format("{:.2f} PFLOP", flops / 1e15);
  if (flops >= 1e12) return fmt::format("{:.2f} TFLOP", flops / 1e12);
  if (flops >= 1e9) return fmt::format("{:.2f} GFLOP", flops / 1e9);
  return fmt::format("{:.2f} MFLOP", flops / 1e6);
}

// A non-finite correlation is shown as a dash; show_outcome's legend reads this as too few
// candidates.
std::string correlation_text(float c) { return std::isfinite(c) ? fmt::format("{:.2f}", c) : std::string("—"); }

// Any kind other than Beats or Loses is written as "ties"; these words go into the VerdictRecord.
std::string verdict_word(VerdictKind k) {
  return k == VerdictKind::Beats ? "beats" : k == VerdictKind::Loses ? "loses" : "ties";
}

// The verdict in a sentence: the champion against the default architecture.
std::string verdict_text(const Verdict& v, bool champion_is_default) {
  // The cases are checked in order. First, the champion being the default architecture means no
  // candidate reached the finals. Next, a non-finite mean means some seed failed, and the kind
  // tells which side failed. Only then is a finite difference reported. The mean is the champion
  // minus the default, so Beats prints -v.mean: a mean of -0.05 with spread 0.02 reads "低 0.050 ±
  // 0.020".
  if (champion_is_default)
    return "没有候选进入决赛（最后一轮只剩默认架构）；请继续用默认架构";
  if (!std::isfinite(v.mean))
    return v.kind == VerdictKind::Beats ? "默认架构在某个种子上训练失败（损失不是有限值），冠军胜出"
           : v.kind == VerdictKind::Loses ? "冠军在某个种子上训练失败（损失不是有限值）；请继续用默认架构"
                                          : "冠军与默认架构都有训练失败的种子，无从比较；请继续用默认架构";
  switch (v.kind) {
    case VerdictKind::Beats:
      return fmt::format("冠军比默认架构低 {:.3f} ± {:.3f} nats（{} 个种子），超出两倍离散：换用冠军架构", -v.mean, v.spread,
                         v.seeds);
    case VerdictKind::Loses:
      return fmt::format("冠军比默认架构高 {:.3f} ± {:.3f} nats（{} 个种子）：默认架构更好，请继续用默认架构", v.mean,
                         v.spread, v.seeds);
    case VerdictKind::Ties:
      break;
  }
  // Ties keeps the sign with {:+.3f}, so a champion slightly worse shows "+0.010".
  return fmt::format("没有候选在噪声之外胜过默认架构（差 {:+.3f} ± {:.3f} nats，{} 个种子）；请继续用默认架构", v.mean,
                     v.spread, v.seeds);
}

// The budgeted search's screen, record and journal; files and hot keys as
// the generational search has them, answered between stages.
class BudgetScreen final : public EvolveFiles, public BudgetObserver {
 public:
  // default_step is the default architecture's FLOPs per step, the unit in which rung budgets are
  // printed. setup and state are held by reference, so both must outlive the screen; budget_screen
  // builds the screen in an inner block for this reason.
  BudgetScreen(const EvolveSetup& setup, const BudgetState& state, std::string dataset, std::string run_stamp,
               HotkeyInput& keys, const InterruptCatch& interrupt, Extras extras, uint64_t default_step)
      : EvolveFiles(std::move(dataset), std::move(run_stamp), keys, interrupt, extras),
        setup_(setup),
        state_(state),
        default_step_(default_step) {}

  // One line per finished rung, numbered from 1. The rung's FLOPs are shown as
  // default-architecture steps: 6e12 FLOPs at 2e9 per step is 3000 steps. With a metrics log, it
  // writes both a GenerationMetrics record and a RungRecord.
  void rung_done(const RungSummary& r) override {
    const Genome& best = *r.best;
    std::string line = fmt::format("  第 {} 轮 │ {:>2} 个 × 默认架构 {} 步 │ 最优 {} │ 中位 {} │ id {:>5} │ {}", r.rung + 1,
                                   r.count, group_thousands(r.flops / default_step_), fixed(ranking_key(best), 4),
                                   fixed(r.median, 4), best.id, display(best.root));
    // A non-finite correlation is left off the line and recorded as absent in the RungRecord.
    if (std::isfinite(r.correlation)) line += fmt::format(" │ 与上轮秩相关 {:.2f}", r.correlation);
    line += "  " + dim(format_duration(static_cast<float>(r.seconds)));
    stage_line(line);
    // Warns when a rung's ranking correlates poorly with the previous rung's.
    if (std::isfinite(r.correlation) && r.correlation < kLowRankCorrelation) low_correlation(r.rung, r.correlation);
    if (MetricsLog* log = extras().log) {
      // The mean comes from the shared state's genomes for this rung. When the state has no entry
      // for the rung yet, the span is empty and the mean is infinity.
      write_record(*log, GenerationMetrics{.generation = r.rung,
                                           .best = ranking_key(best),
                                           .mean = mean_key(setup_rung(r.rung)),
                                           .median = r.median,
                                           .best_id = best.id,
                                           .tree = display(best.root),
                                           .seconds = static_cast<float>(r.seconds),
                                           .elapsed = static_cast<float>(run_seconds())});
      write_record(*log, RungRecord{.rung = r.rung,
                                    .count = r.count,
                                    .flops = r.flops,
                                    .best = ranking_key(best),
                                    .median = r.median,
                                    .best_id = best.id,
                                    .correlation = std::isfinite(r.correlation) ? std::optional(r.correlation) : std::nullopt,
                                    .share = static_cast<float>(r.share),
                                    .seconds = static_cast<float>(r.seconds)});
    }
  }

  // k counts final seeds from 0. A genome with id 0 is labelled as the default architecture.
  void final_seed_done(uint64_t k, std::span<const Genome> scored) override {
    std::string line = fmt::format("  决赛 种子 {}/{}", k + 1, kFinalSeeds);
    for (const Genome& g : scored)
      line += g.id == 0 ? fmt::format(" │ 默认架构 {}", fixed(ranking_key(g), 4))
                        : fmt::format(" │ id {} {}", g.id, fixed(ranking_key(g), 4));
    line += "  " + dim(format_duration(static_cast<float>(stage_seconds())));
    stage_line(line);
    if (MetricsLog* log = extras().log) {
      // The best genome is the one at the first index that promote returns for a single survivor.
      const Genome& best = scored[promote(scored, 1).front()];
      // Final-seed generations continue after the rungs (rungs_ + k), so set_rungs must be called
      // before the search. With 3 rungs, seed 0 is logged as generation 3.
      write_record(*log, GenerationMetrics{.generation = rungs_ + k,
                                           .best = ranking_key(best),
                                           .mean = mean_key(scored),
                                           .median = median_fitness(std::vector<Genome>(scored.begin(), scored.end())),
                                           .best_id = best.id,
                                           .tree = display(best.root),
                                           .seconds = static_cast<float>(stage_seconds()),
                                           .elapsed = static_cast<float>(run_seconds())});
    }
  }

  // Called between stages, so keys and signals are answered only there. A quit key or an interrupt
  // stops the run before the helper check is made.
  EvolveRequest stage_done() override {
    const HotKey key = poll_hotkey(keys_);
    if (key == HotKey::Quit || interrupt_.requested()) {
      print_line("  ↳ 收到停止：完成的轮次已记在日志里，可接着跑\n");
      return EvolveRequest::Stop;
    }
    if (job_ && job_->helpers_lost()) {
      print_line("  ↳ 其余 MPI 进程都已失联，停止：完成的轮次已记在日志里\n");
      return EvolveRequest::Stop;
    }
    // The save key only prints a note, since this search has champion weights only after the
    // finals.
    if (key == HotKey::Save) print_line("  ↳ 按预算的搜索在决赛之后才有冠军权重；要停下请按 Q（可续跑）\n");
    return EvolveRequest::Continue;
  }

  // Takes the journal built from the setup, replaces its budget with the state just reported, and
  // writes it, so --resume can pick up from this point.
  void resumable(const BudgetState& state) override {
    EvolveJournal j = journal_of(ResumePoint{setup_, nullptr});
    j.budget = state;
    write_journal(std::move(j));
  }

  void set_rungs(uint64_t rungs) { rungs_ = rungs; }

 private:
  // rung is 0-based and is compared with the rung before it. For rung 2 the message reads "第 3 轮与第
  // 2 轮".
  void low_correlation(uint64_t rung, float c) {
    print_line(fmt::format("  {} 第 {} 轮与第 {} 轮的秩相关只有 {:.2f}（低于 {}）：低预算的排名不可靠，淘汰可能误伤好结构；"
                           "更大的 --budget 会让每轮训练更久\n",
                           yellow("提示"), rung + 1, rung, c, f32_display(kLowRankCorrelation)));
  }
  // A rung not yet recorded in the state yields an empty span.
  std::span<const Genome> setup_rung(uint64_t r) const {
    if (r >= state_.rungs.size()) return {};
    return state_.rungs[r];
  }
  // Averages only finite ranking keys: keys 1.0, NaN and 3.0 give 2.0. An empty span, or one with
  // no finite key, gives infinity.
  static float mean_key(std::span<const Genome> scored) {
    float sum = 0;
    uint64_t n = 0;
    for (const Genome& g : scored)
      if (std::isfinite(ranking_key(g))) sum += ranking_key(g), ++n;
    return n ? sum / static_cast<float>(n) : std::numeric_limits<float>::infinity();
  }

  const EvolveSetup& setup_;
  const BudgetState& state_;
  uint64_t default_step_;
  // Number of rungs in the plan; it offsets the generation numbers of the final seeds.
  uint64_t rungs_ = 0;
};

// The banner, the device, the recipe and the default architecture.
void show_budget_search(const EvolveArgs& args, const BudgetRequest& budget, const ResumeFrom* resume,
                        const DistributedJob* job) {
  // Null when the CPU was chosen or no GPU was found by the probe.
  const DeviceInfo* device = args.use_gpu && probed_device() ? &*probed_device() : nullptr;
  banner_box(fmt::format("Quorridge v{} · 架构搜索（按算力预算）", kVersion),
             "像 train --recipe fast 那样训练、同等算力比较：逐轮淘汰，与默认架构对决");
  // A GPU was requested but none was found, so a note says the search will not use one.
  if (args.use_gpu && !device) print_out(fit_terminal(fmt::format("{} {}", yellow("注意"), no_device_note("搜索")), 5) + "\n");
  print_out(kv_line("设备", device ? fmt::format("{} · {}（显存 {} MB 可用 / {} MB）", green("GPU"), device->name,
                                               device_free_memory() >> 20, device->total_memory >> 20)
                                 : yellow("CPU")) +
            "\n");
  print_out(kv_line("数据集", terminal_text(args.data) + (args.keep_spaces ? "（保留空格）" : "")) + "\n");
  if (job) print_out(kv_line("进程", fmt::format("MPI {} 个：0 号负责搜索、屏幕与文件，其余评分", job->ranks())) + "\n");
  print_out(kv_line("配方", fmt::format("{} · lr {} · batch {} · seq {} · warmup 10% 后余弦衰减（与 train --recipe fast 相同）",
                                        optim_name(FAST_RECIPE.optim), f32_display(args.lr), args.batch, args.seq)) +
            "\n");
  print_out(kv_line("预算", fmt::format("{}（候选逐轮淘汰，每轮留下三分之一，每个的预算翻三倍）", terminal_text(budget.text))) +
            "\n");
  if (stdin_is_terminal())
    print_out(kv_line("热键", fmt::format("{} 停止并记下完成的轮次（每轮结束时响应，可 --resume 接着跑）", cyan("Q"))) + "\n");
  // A resumed run's journal must carry a budget state, because it is dereferenced here.
  if (resume) {
    const BudgetState& b = *resume->journal.budget;
    print_out(kv_line("续跑", fmt::format("已完成 {} 轮、决赛 {} 个种子 · 日志 {}", b.rungs.size(), b.finals.size(),
                                          resume->path)) +
              "\n");
  }
  std::fflush(stdout);
}

// The budget as compute: converted here (a time by the default
// architecture's measured rate), or the resumed search's.
BudgetState convert_budget(const EvolveSetup& setup, const BudgetRequest& budget, const ResumeFrom* resume) {
  // A resumed search keeps its saved budget, rate and candidate count, so the budget text of the
  // current command line is not used.
  if (resume) return *resume->journal.budget;
  BudgetState s;
  s.text = budget.text;
  const uint64_t per_step = default_step_flops(setup.args, setup.corpus.vocab.size());
  if (budget.default_steps) {
    // A step budget is a saturating product: 5000 steps at 2e9 FLOPs per step gives 1e13 FLOPs.
    s.flops = sat_mul(*budget.default_steps, per_step);
  } else {
    print_line(dim("  实测默认架构的训练速度（约 2 秒）…") + "\n");
    const double rate = measure_compute_rate(setup);
    s.flops_per_second = static_cast<uint64_t>(rate);
    // A time budget is the measured rate times the seconds. It is capped at 1e19 before conversion
    // so the value stays within uint64_t's range.
    s.flops = static_cast<uint64_t>(std::min(rate * *budget.seconds, 1e19));
  }
  // The budget is raised to at least one default step, so that candidates_for never gets less than
  // a single step.
  s.flops = std::max<uint64_t>(s.flops, per_step);
  s.candidates = candidates_for(s.flops, per_step);
  return s;
}

void show_plan(const EvolveSetup& setup, const BudgetState& b, const HalvingPlan& plan) {
  const uint64_t per_step = default_step_flops(setup.args, setup.corpus.vocab.size());
  // The measured rate is shown only for time budgets; step budgets leave flops_per_second at 0.
  std::string compute = fmt::format("{}", flops_text(static_cast<double>(b.flops)));
  if (b.flops_per_second > 0)
    compute += fmt::format("（实测默认架构 {:.2f} GFLOP/s，每步 {}）", static_cast<double>(b.flops_per_second) / 1e9,
                           flops_text(static_cast<double>(per_step)));
  else
    compute += fmt::format("（默认架构每步 {}）", flops_text(static_cast<double>(per_step)));
  print_out(kv_line("算力", compute) + "\n");
  std::string rungs;
  for (size_t r = 0; r < plan.counts.size(); ++r)
    rungs += fmt::format("{}{} 个 × {} 步", r ? " → " : "", plan.counts[r], group_thousands(plan.flops[r] / per_step));
  rungs += fmt::format("；决赛 {} 个候选 + 默认架构 × {} 个种子（步数按默认架构计，慢的结构步数相应更少）", kFinalists, kFinalSeeds);
  print_out(fit_terminal(kv_line("轮次", rungs), 13) + "\n");
  std::fflush(stdout);
}

// The outcome's rows: rank correlations, compute shares, noise, the champion
// and the verdict.
void show_outcome(const BudgetOutcome& o) {
  section_heading("按算力预算的搜索结果");
  std::string corr;
  // Entry 0 is skipped. Entry r compares rung r with rung r+1, and the last entry compares with
  // the finals. With three entries the line reads "第 1→2 轮 … · 第 2→决赛 …".
  for (size_t r = 1; r < o.correlations.size(); ++r) {
    const bool final = r + 1 == o.correlations.size();
    corr += fmt::format("{}第 {}→{} {}", r > 1 ? " · " : "", r, final ? std::string("决赛") : fmt::format("{} 轮", r + 1),
                        correlation_text(o.correlations[r]));
  }
  print_out(kv_line("秩相关", corr + "（低于 0.6 时低预算的淘汰不可靠；— 为候选太少）") + "\n");
  std::string shares;
  // The last share belongs to the finals; the others are numbered rungs.
  for (size_t r = 0; r < o.shares.size(); ++r)
    shares += fmt::format("{}{} {:.0f}%", r ? " · " : "", r + 1 == o.shares.size() ? std::string("决赛") : fmt::format("第 {} 轮", r + 1),
                          100.0 * o.shares[r]);
  print_out(kv_line("算力分配", shares) + "\n");
  print_out(kv_line("噪声", fmt::format("同一结构换种子的标准差 {}（决赛的重复训练估计）", fixed(o.noise, 4))) + "\n");
  const Genome& c = o.champion;
  print_out(kv_line("冠军", fmt::format("id {} · d_model {} · 展开 {} 层 · {} 组参数 · 决赛均值 {}\n{}", c.id, c.d_model,
                                        expanded_layers(c.root), param_groups(c.root), fixed(c.val_loss.value_or(kNaN), 4),
                                        display(c.root))) +
            "\n");
  if (c.mutation) print_out(kv_line("突变", terminal_text(*c.mutation)) + "\n");
  std::string seeds;
  // Seeds are paired only up to the shorter of the two loss lists.
  for (size_t k = 0; k < o.champion_losses.size() && k < o.default_losses.size(); ++k)
    seeds += fmt::format("{}{} 对 {}", k ? " · " : "", fixed(o.champion_losses[k], 4), fixed(o.default_losses[k], 4));
  print_out(kv_line("逐种子", seeds + "（冠军 对 默认架构）") + "\n");
  print_out(kv_line("评估次数", std::to_string(o.evaluations)) + "\n");
  const std::string text = verdict_text(o.verdict, c.id == o.default_arch.id);
  // Green is used only when the champion both beats the default and is not the default itself.
  print_out(kv_line("结论", o.verdict.kind == VerdictKind::Beats && c.id != o.default_arch.id ? green(text) : yellow(text)) +
            "\n");
}

// The winner's genome (with the recipe) and checkpoint, and the next steps.
bool write_results(const EvolveSetup& setup, const BudgetOutcome& o, const std::optional<std::string>& out,
                   JournalFiles& written, const std::vector<std::string>& saved_paths) {
  // The champion is kept only when it beats the default and is not the default architecture;
  // otherwise the default architecture is the winner. The winner's genome file is saved even if
  // retraining fails. The function returns false when no weights come back or the checkpoint is
  // not saved, and otherwise returns whether the genome file was written. Paths that were written
  // go into `written` for the journal.
  const EvolveArgs& a = setup.args;
  const bool champion_wins = o.verdict.kind == VerdictKind::Beats && o.champion.id != o.default_arch.id;
  const Genome& winner = champion_wins ? o.champion : o.default_arch;
  print_line(dim(fmt::format("  按决赛的第一个种子重新训练{}，保留权重…", champion_wins ? "冠军" : "默认架构")) + "\n");
  auto trained = train_champion(setup, o, winner);
  ClaimedFiles claimed;
  Genome kept = winner;
  // The retrained genome replaces the winner when training succeeded, so the saved genome matches
  // the saved weights.
  if (trained) kept = trained->genome;
  const auto [genome_path, genome_written] =
      save_genome(a, kept, genome_file_json(kept, search_recipe(a)), claimed);
  if (genome_written) written.genome = genome_path;
  if (!trained || !trained->weights.present()) {
    if (!trained) print_err(fmt::format("{} {}\n", error_label(), terminal_text(trained.error())));
    print_out(fmt::format("{} 冠军没有保留权重（仅有架构）\n", yellow("注意")));
    return false;
  }
  const Checkpoint ck = checkpoint_from_model(kept, trained->weights.host(), setup.corpus.vocab.itos(), setup.corpus.name,
                                              kept.val_loss);
  const std::optional<std::string> path = save_champion(a, out, ck, saved_paths, claimed);
  if (!path) return false;
  written.champion = *path;
  print_out(kv_line(champion_wins ? "冠军模型" : "默认架构模型",
                    fmt::format("{} {}  (数据集 {} · 词表 {} · val_loss≈{})", green("已保存"), *path,
                                terminal_text(ck.dataset), ck.vocab_itos.size(), fixed(ck.val_loss.value_or(kNaN), 4))) +
            "\n");
  const std::string data = terminal_text(setup.corpus.name);
  const std::string spaces = setup.corpus.spaces_kept ? " --keep-spaces" : "";
  // The next-step commands repeat --keep-spaces when the corpus kept spaces, so training reads the
  // text the same way.
  if (champion_wins)
    print_out(fmt::format("\n  下一步：  quorridge train --genome {} --data {}{} --time 10m   （冠军架构，按文件里的配方训练）\n"
                          "            quorridge chat  --model {}\n",
                          genome_path, data, spaces, *path));
  else
    print_out(fmt::format("\n  下一步：  quorridge train --data {}{} --recipe fast --time 10m   （默认架构）\n"
                          "            quorridge chat  --model {}\n",
                          data, spaces, *path));
  return genome_written;
}

}  // namespace

// Text ending in "steps" must carry a count from 1 to 2^40: "5000steps" gives 5000 default steps.
// Such text is never parsed as a duration, so "0steps" is refused. Any other text must parse as a
// duration, such as "10m". The original text is kept for display and for the journal.
Result<BudgetRequest> parse_budget(std::string_view text) {
  BudgetRequest b;
  b.text = std::string(text);
  constexpr std::string_view kSteps = "steps";
  if (text.ends_with(kSteps)) {
    const std::optional<uint64_t> n = parse_u64(text.substr(0, text.size() - kSteps.size()));
    if (n && *n >= 1 && *n <= (uint64_t{1} << 40)) {
      b.default_steps = *n;
      return b;
    }
  } else if (auto seconds = parse_duration(text)) {
    b.seconds = *seconds;
    return b;
  }
  return err(fmt::format("--budget 需要时长（如 90s、10m、1h）或默认架构的步数（如 5000steps），收到 '{}'", text));
}

std::optional<std::string> budget_option_conflict(CommandArgs args) {
  // Only the first conflicting option, in this order, is reported.
  for (std::string_view flag : {"--pop", "--gens", "--elite", "--steps", "--lambda"})
    if (option_value(args, flag))
      return fmt::format("--budget 按算力预算搜索，候选数、轮数和每个候选的步数都由预算决定，不能同时给 {}", flag);
  return std::nullopt;
}

// Each FAST_RECIPE default fills only an option that was not given. batch is always taken from
// FAST_RECIPE, even when --batch is given. pool_train 0 means the whole corpus.
EvolveArgs budget_settings(CommandArgs args, EvolveArgs a) {
  const auto given = [&](std::string_view flag) { return option_value(args, flag).has_value(); };
  if (!given("--d-model")) a.d_model = FAST_RECIPE.d_model;
  if (!given("--seq")) a.seq = FAST_RECIPE.seq;
  if (!given("--lr")) a.lr = FAST_RECIPE.lr;
  if (!given("--seed-layers")) a.seed_layers = FAST_RECIPE.layers;
  if (!given("--seed-heads")) a.seed_heads = FAST_RECIPE.heads;
  // Candidates train on the whole corpus and validate on the windows a training run validates on.
  if (!given("--pool-train")) a.pool_train = 0;
  if (!given("--pool-val")) a.pool_val = 400;
  a.batch = FAST_RECIPE.batch;
  return a;
}

// Steps run in order: clear temporaries, show the banner, start the search (returning 1 on
// failure), convert the budget and plan the rungs, log the plan, and run the search. The function
// returns 0 only when the search finishes or stops and every result file is written.
int budget_screen(const EvolveArgs& args, const BudgetRequest& budget, std::optional<std::string> out,
                  const ResumeFrom* resume, std::optional<std::string> log_path, DistributedJob* job) {
  sweep_search_temporaries();
  show_budget_search(args, budget, resume, job);
  auto started = start_search(args, out, resume, log_path);
  if (!started) return 1;
  EvolveSetup& setup = started->setup;
  std::optional<MetricsLog>& log = started->log;
  const MonoTime run_start = monotonic_now();
  BudgetState state = convert_budget(setup, budget, resume);
  const HalvingPlan plan = state.plan();
  show_plan(setup, state, plan);
  if (log) {
    write_record(*log, BudgetRecord{.text = state.text,
                                     .flops = state.flops,
                                     .flops_per_second = state.flops_per_second,
                                     .rung_counts = plan.counts,
                                     .rung_flops = plan.flops,
                                     .final_flops = plan.final_flops,
                                     .default_step_flops = default_step_flops(args, setup.corpus.vocab.size()),
                                     .workers = pool_threads()});
  }
  if (job) {
    // With MPI, lines from the helper ranks are printed as notes on standard error and flushed at
    // once.
    setup.scorer = &job->scorer([](const std::string& line) {
      print_err(fmt::format("  {} {}\n", yellow("注意"), terminal_text(line)));
      std::fflush(stderr);
    });
  }

  std::optional<std::string> journal_path;
  std::optional<EvolveJournal> journal;
  std::vector<std::string> saved_paths;
  // Starts as an error so it holds a value until the inner block assigns it.
  Result<BudgetRun> ran = err("");
  {
    // Hot-key input and interrupt catching last only for the search. The journal path, last
    // journal and saved paths are copied out before the screen is destroyed.
    HotkeyInput keys = hotkey_input();
    const InterruptCatch interrupt(StopSignals::InterruptOrTerminate);
    BudgetScreen screen(setup, state, args.data, resume ? resume->journal.run_stamp : local_timestamp(), keys, interrupt,
                        {.times = true, .noise_line = false, .log = started->record()},
                        default_step_flops(args, setup.corpus.vocab.size()));
    screen.set_rungs(plan.counts.size());
    // A resumed run keeps writing to its earlier journal, along with the files already recorded in
    // it.
    screen.keep_journal(corpus_identity(setup.corpus), resume ? std::optional(resume->path) : std::nullopt,
                        resume ? resume->journal.files : JournalFiles{});
    screen.stop_when_alone(job);
    ran = run_budget_search(setup, state, screen, screen);
    journal_path = screen.journal_path();
    journal = screen.last_journal();
    saved_paths = screen.saved_paths();
  }
  if (!ran) {
    print_err(fmt::format("{} {}\n", red("搜索失败"), terminal_text(ran.error())));
    // The resume command is suggested only when a journal was actually written.
    if (journal && journal_path)
      print_err(fmt::format("  完成的轮次记在日志里，可接着跑：quorridge evolve --resume {}\n", *journal_path));
    return 1;
  }
  JournalFiles results;
  bool written = true;
  if (ran->stopped) {
    // The counts come from the state, which the search has filled up to the stop.
    print_out(fmt::format("  {} 已停止：完成了 {} 轮、决赛 {} 个种子\n", yellow("中断"), state.rungs.size(), state.finals.size()));
  } else {
    const BudgetOutcome& o = *ran->outcome;
    show_outcome(o);
    // The record's correlation is the last one, between the final rung and the finals; it is
    // recorded as absent when not finite.
    if (log) {
      write_record(*log, VerdictRecord{.verdict = verdict_word(o.verdict.kind),
                                        .champion_id = o.champion.id,
                                        .champion_tree = display(o.champion.root),
                                        .champion_genome = genome_file_json(o.champion, search_recipe(setup.args)),
                                        .champion_step_flops =
                                            model_cost(o.champion, setup.args.seq).step_flops(setup.args.seq, setup.args.batch),
                                        .default_step_flops = default_step_flops(setup.args, setup.corpus.vocab.size()),
                                        .champion_losses = o.champion_losses,
                                        .default_losses = o.default_losses,
                                        .mean = o.verdict.mean,
                                        .spread = o.verdict.spread,
                                        .noise = o.noise,
                                        .correlation = std::isfinite(o.correlations.back())
                                                           ? std::optional(o.correlations.back())
                                                           : std::nullopt,
                                        .final_flops = o.final_flops});
    }
    written = write_results(setup, o, out, results, saved_paths);
  }
  if (log) {
    // A stopped run has no outcome, so the summary records best id 0 and no fitness or loss.
    const Genome* best = ran->outcome ? &ran->outcome->champion : nullptr;
    write_record(*log, EvolveSummaryRecord{.evaluations = setup.evaluations,
                                            .best_id = best ? best->id : 0,
                                            .best_fitness = best ? best->fitness : std::nullopt,
                                            .best_val_loss = best ? best->val_loss : std::nullopt,
                                            .stopped = ran->stopped,
                                            .elapsed = static_cast<float>(seconds_since(run_start))});
    if (log->error()) print_err(fmt::format("{} 指标记录写入失败：{}\n", yellow("注意"), terminal_text(*log->error())));
  }
  // The journal is closed with whatever result paths were written, which is none for a stopped
  // run.
  if (journal && journal_path) close_journal(*journal_path, *journal, results);
  std::fflush(stdout);
  // A finished search whose genome or checkpoint could not be written exits with 1.
  return written ? 0 : 1;
}

}  // namespace q
