// The train run on screen: the setup stages with the rows they show, the
// device choice and its notes, the plan block, the step loop with its progress
// bar, hot keys and files, and the finish (final checkpoint, summary, pruning,
// next commands).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "cli/corpus_notes.h"
#include "cli/log_option.h"
#include "cli/probed_device.h"
#include "cli/output_check.h"
#include "cli/train_cmd.h"
#include "core/saturating.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "genome/genome_recipe.h"
#include "store/checkpoint.h"
#include "store/genome_file.h"
#include "store/moments.h"
#include "store/model_store.h"
#include "train/budget.h"
#include "train/loop.h"
#include "train/plan.h"
#include "train/setup.h"
#include "engine/decode.h"
#include "engine/kernels.h"
#include "engine/model.h"
#include "store/metrics_log.h"
#include "ui/chart.h"
#include "ui/input.h"
#include "ui/progress.h"
#include "ui/screen.h"
#include "ui/size_text.h"

namespace q {

std::string fixed(float v, int decimals, int width) {
  std::string body = std::isnan(v) ? "NaN" : std::isinf(v) ? (v > 0 ? "inf" : "-inf") : fmt::format("{:.{}f}", v, decimals);
  return fmt::format("{:>{}}", body, width);
}

std::string validation_line(const Validation& v) {
  return fmt::format("  {} val {}  ppl {}  train {}  lr {:.5f}{}", dim(fmt::format("[{:>5}/{}]", v.n, v.total)),
                     fixed(v.val, 4), fixed(v.ppl, 2, 7), fixed(v.loss, 4), v.lr,
                     v.improved ? "  " + green("← 最优") : std::string());
}

std::string validation_line_within(const Validation& v, size_t budget) {
  std::string line = validation_line(v);
  if (display_width_plain(line) <= budget) return line;
  // Too wide for the terminal: the perplexity goes first (it restates the
  // loss), then the learning rate, then the training loss.
  const std::string head = fmt::format("  {} val {}", dim(fmt::format("[{:>5}/{}]", v.n, v.total)), fixed(v.val, 4));
  const std::string mark = v.improved ? "  " + green("← 最优") : std::string();
  const std::string train = fmt::format("  train {}", fixed(v.loss, 4));
  const std::string lr = fmt::format("  lr {:.5f}", v.lr);
  for (const std::string& candidate : {head + train + lr + mark, head + train + mark, head + mark}) {
    line = candidate;
    if (display_width_plain(line) <= budget) break;
  }
  return line;
}

namespace {

void print_row(std::string_view key, std::string_view value) { print_out(kv_line(key, value) + "\n"); }

// A row of prose (no path in it): on a narrower terminal it wraps with its
// continuation lines under the value.
void print_fitted_row(std::string_view key, std::string_view value) {
  print_out(fit_terminal(kv_line(key, value), 13) + "\n");
}

std::string trim_ascii(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// "d{d_model}-l{layers}-h{heads}": the seed options for a seed model; for a genome
// or a continued checkpoint the blocks the tree applies and its first head count.
std::string arch_tag(const TrainArgs& args, const Genome& g, bool seed_mode) {
  if (seed_mode) return fmt::format("d{}-l{}-h{}", g.d_model, args.layers, args.heads);
  const auto heads = collect_heads(g.root);
  return fmt::format("d{}-l{}-h{}", g.d_model, expanded_layers(g.root), heads.empty() ? 0 : heads.front());
}

// The note for a run that stays on the CPU although the GPU was wanted.
void device_note(const DeviceChoice& c) {
  switch (c.reason) {
    case CpuReason::NoDevice:
      print_err(fmt::format("{} {}\n", yellow("注意"), no_device_note("训练")));
      break;
    case CpuReason::NoTrainer:
      print_err(fmt::format(
          "{} 无法创建 GPU 训练器（显存 {} MB 可用 / {} MB），本次改用 CPU；常见原因是显存不足或头维度超过内核上限（dk > "
          "{}），`quorridge gpu` 可查看设备与自检\n",
          yellow("注意"), c.free_memory >> 20, c.total_memory >> 20, kMaxGpuHeadDim));
      break;
    case CpuReason::BadLoss:
      print_err(fmt::format("{} GPU 评估数值异常（{}），本次改用 CPU（`quorridge gpu` 可自检设备）\n", yellow("注意"),
                            f32_display(c.first_loss)));
      break;
    case CpuReason::None:
    case CpuReason::NotRequested:
      break;
  }
}

// Writes the optimiser's moments beside a checkpoint just written; a failure
// is said and the run goes on (the checkpoint then continues with fresh moments).
void save_moments_or_warn(const std::string& checkpoint, const Model& weights, const AdamMoments& moments) {
  if (moments.m.empty()) return;
  if (auto r = save_moments(checkpoint, weights, moments); !r)
    print_err(fmt::format("        {} 动量文件写入失败 {}: {}\n", yellow("注意"), terminal_text(moments_path(checkpoint)), terminal_text(r.error())));
}

// The run's files and screen while the loop runs: the progress bar, the hot
// keys, and the manual and snapshot files named beside the output.
class TrainScreen final : public LoopObserver {
 public:
  TrainScreen(const RunPlan& plan, const Corpus& corpus, const Genome& genome, HotkeyInput& keys,
              const InterruptCatch& interrupt, std::string out, std::string tag, StepBackend& trainer,
              MetricsLog* log, uint64_t sample_every)
      : bar_(plan.total),
        corpus_(corpus),
        genome_(genome),
        keys_(keys),
        interrupt_(interrupt),
        out_(std::move(out)),
        tag_(std::move(tag)),
        trainer_(trainer),
        log_(log),
        sample_every_(sample_every),
        tokens_per_step_(sat_mul(plan.batch, corpus.window_len)),
        total_(plan.total),
        log_every_(std::max<uint64_t>((plan.total + 19) / 20, 1)),
        record_every_(std::max<uint64_t>((plan.total + 999) / 1000, 1)),
        start_(monotonic_now()) {
    bar_.show_rates(tokens_per_step_);
    bar_.update(0, "准备中");
  }

  // What the loop's time went to, for the summary.
  struct Timing {
    double seconds = 0;             // from the first step to the end of the loop
    double validation_seconds = 0;  // spent in validations
    uint64_t steps = 0;             // steps that ran
    uint64_t tokens_per_step = 0;
  };
  Timing timing() const { return {loop_seconds_, validation_seconds_, steps_, tokens_per_step_}; }
  // (step, validation loss) of every validation, in order.
  const std::vector<ChartPoint>& validations() const { return validations_; }

  // The file the Q key wrote, if it did.
  const std::optional<std::string>& current_file() const { return current_file_; }
  void finish() {
    loop_seconds_ = seconds_since(start_);
    if (bar_.active()) print_out("\n");
  }

  LoopRequest poll(uint64_t) override {
    // Ctrl-C saves and stops the way Q does.
    if (interrupt_.requested()) return LoopRequest::Stop;
    switch (poll_hotkey(keys_)) {
      case HotKey::Save:
        return LoopRequest::Save;
      case HotKey::Quit:
        return LoopRequest::Stop;
      case HotKey::None:
        break;
    }
    return LoopRequest::None;
  }

  void save_requested(uint64_t n, const Model& weights, std::optional<float> best, bool stopping) override {
    std::optional<std::string> path = write(ModelKind::Manual, n, weights, best);
    if (stopping) {
      if (path) {
        bar_.line(fmt::format("        {} 已停止并保存当前权重 {}", yellow("中断"), *path));
        current_file_ = std::move(path);
      } else {
        bar_.line(fmt::format("        {} 已停止，但当前权重保存失败（见上）", error_label()));
      }
    } else if (path) {
      bar_.line(fmt::format("        {} 手动存档 {}", green("已保存"), *path));
    }
  }

  void stepped(uint64_t n, float loss, float lr) override {
    steps_ = n;
    const BarFigure figures[] = {{fmt::format("loss {}", fixed(loss, 4)), bar_keep::kMain},
                                 {fmt::format("lr {:.5f}", lr), bar_keep::kDetail}};
    bar_.update(n, figures);
    if (log_ && (n % record_every_ == 0 || n % log_every_ == 0 || n == total_)) {
      const double elapsed = seconds_since(start_);
      const double rate = elapsed > 0 ? static_cast<double>(n) / elapsed : 0.0;
      write_record(*log_, ProgressRecord{.step = n,
                                         .total = total_,
                                         .loss = loss,
                                         .lr = lr,
                                         .steps_per_s = static_cast<float>(rate),
                                         .tokens_per_s = static_cast<float>(rate * static_cast<double>(tokens_per_step_)),
                                         .elapsed = static_cast<float>(elapsed)});
    }
  }

  void non_finite(uint64_t n, float loss) override {
    bar_.line(fmt::format("{} 第 {} 步出现非有限损失（{}），已停止", error_label(), n, f32_display(loss)));
  }

  void validated(const Validation& v) override {
    validation_seconds_ += v.seconds;
    validations_.push_back({static_cast<double>(v.n), static_cast<double>(v.val)});
    const size_t width = terminal_width();
    bar_.line(bar_.live() ? validation_line_within(v, width > 1 ? width - 1 : width) : validation_line(v));
    if (log_) {
      const double elapsed = seconds_since(start_);
      const float tokens_per_s =
          elapsed > 0 ? static_cast<float>(static_cast<double>(v.n) * static_cast<double>(tokens_per_step_) / elapsed)
                      : 0.0f;
      write_record(*log_, ValidationRecord{.step = v.n,
                                           .total = v.total,
                                           .val_loss = v.val,
                                           .ppl = v.ppl,
                                           .loss = v.loss,
                                           .lr = v.lr,
                                           .best = v.improved,
                                           .tokens_per_s = tokens_per_s,
                                           .elapsed = static_cast<float>(elapsed),
                                           .seconds = static_cast<float>(v.seconds)});
    }
    if (sample_every_ > 0 && validations_.size() % sample_every_ == 0) show_sample(v.n);
  }

  void early_stop(uint64_t patience) override {
    bar_.line(fmt::format("        {} 连续 {} 次验证无改进，提前停止", yellow("早停"), patience));
  }

  void snapshot_due(uint64_t n, const Model& weights) override {
    if (auto path = write(ModelKind::Snapshot, n, weights, std::nullopt))
      bar_.line(fmt::format("        {} {}", dim("周期存档"), *path));
  }

  // The loop must end by loop_end (a time budget, less the final check).
  void set_deadline(MonoTime loop_end) { deadline_ = loop_end; }

  bool out_of_time(uint64_t) override { return deadline_ && monotonic_now() >= *deadline_; }

  // The steps that still fit before the deadline at the speed so far, when
  // that differs from the plan by more than a tenth.
  std::optional<uint64_t> replan(uint64_t n, uint64_t total) override {
    // Not before a twentieth of the run: the first steps' speed says little.
    if (!deadline_ || n * 20 < total) return std::nullopt;
    const double elapsed = seconds_since(start_);
    const double left = std::chrono::duration<double>(*deadline_ - monotonic_now()).count();
    if (elapsed <= 0 || n == 0) return std::nullopt;
    const double rate = static_cast<double>(n) / elapsed;
    const auto fits = n + static_cast<uint64_t>(std::max(left, 0.0) * rate);
    const uint64_t diff = fits > total ? fits - total : total - fits;
    if (diff * 10 <= total) return std::nullopt;
    bar_.clear();
    bar_ = ProgressBar(fits);
    bar_.show_rates(tokens_per_step_);
    total_ = fits;
    bar_.line(fmt::format("        {} 按目前的速度重新规划为 {} 步", dim("时间预算"), fits));
    return fits;
  }

  void confirmed(float best, float last, bool took_last) override {
    std::string text = fmt::format("        {} 最优权重 val {}", dim("全部验证窗口"), fixed(best, 4));
    if (!std::isnan(last)) text += fmt::format("  最后权重 val {}", fixed(last, 4));
    if (took_last) text += "  → 保留最后权重";
    bar_.line(text);
  }

 private:
  // A short greedy continuation of the first characters of the first
  // validation window, with the current weights.
  void show_sample(uint64_t n) {
    if (corpus_.val.empty()) return;
    const Window& window = corpus_.val.front();
    const size_t context = corpus_.window_len;
    const size_t prompt_len = std::min<size_t>({window.size(), std::max<size_t>(context / 4, 1), 8});
    const Model& m = trainer_.weights();
    KvCache cache = new_kv_cache(m);
    std::vector<TokenId> prompt(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(prompt_len));
    Tensor logits;
    for (TokenId id : prompt) logits = forward_cached(m, id, cache);
    std::vector<TokenId> continuation;
    const size_t budget = std::min<size_t>(kSampleTokens, context > prompt_len ? context - prompt_len : 0);
    for (size_t i = 0; i < budget; ++i) {
      auto next = sample_next_with_draw(logits, 0.0f, 1, EXCLUDED_IDS, 0);
      if (!next) break;
      continuation.push_back(*next);
      if (i + 1 < budget) logits = forward_cached(m, *next, cache);
    }
    const std::string prompt_text = printable(corpus_.vocab.decode_text(prompt));
    std::string text = printable(corpus_.vocab.decode_text(continuation));
    std::string line = fmt::format("        {} {} → {}", dim("样本"), prompt_text, text);
    if (bar_.live()) {
      // Cut at a character boundary so that the line fits the terminal.
      const size_t width = terminal_width();
      const size_t budget_cols = width > 1 ? width - 1 : width;
      while (display_width_plain(line) > budget_cols && !text.empty()) {
        auto cps = utf8_decode(text);
        cps.pop_back();
        text = utf8_encode(cps);
        line = fmt::format("        {} {} → {}", dim("样本"), prompt_text, text);
      }
    }
    bar_.line(line);
    if (log_) {
      write_record(*log_, SampleRecord{.step = n, .prompt = prompt_text, .text = text});
    }
  }

  // Line breaks and other control characters of generated text as visible
  // marks, so that a sample stays on its line.
  static std::string printable(const std::string& s) {
    std::string out;
    for (char32_t c : utf8_decode(s)) {
      if (c == U'\n') out += "⏎";
      else if (c < 0x20 || c == 0x7F) out += ' ';
      else utf8_append(out, c);
    }
    return out;
  }

  static constexpr size_t kSampleTokens = 32;

  // Writes the weights as a file of the kind named for step n; a failure is
  // reported here and the run goes on.
  std::optional<std::string> write(ModelKind kind, uint64_t n, const Model& weights, std::optional<float> val) {
    std::string path = sibling_path(out_, kind, corpus_.name, tag_, fmt::format("step{}", n));
    auto written = claimed_.write_new(path, [&](const std::string& staged) {
      return save_checkpoint(staged, weights, genome_, corpus_.vocab.itos(), corpus_.name, val);
    });
    if (!written) {
      print_err(fmt::format("        {} 存档失败 {}: {}\n", error_label(), path, terminal_text(written.error())));
      return std::nullopt;
    }
    if (const AdamMoments* m = trainer_.moments(); m && &weights == &trainer_.weights())
      save_moments_or_warn(*written, weights, *m);
    return *written;
  }

  ProgressBar bar_;
  const Corpus& corpus_;
  const Genome& genome_;
  HotkeyInput& keys_;
  const InterruptCatch& interrupt_;
  std::string out_;
  std::string tag_;
  std::optional<std::string> current_file_;
  ClaimedFiles claimed_;
  StepBackend& trainer_;
  MetricsLog* log_;
  uint64_t sample_every_;
  uint64_t tokens_per_step_;
  uint64_t total_;
  uint64_t log_every_;     // the non-interactive bar's interval: these steps are always recorded
  uint64_t record_every_;  // progress records: about a thousand per run
  MonoTime start_;
  std::optional<MonoTime> deadline_;
  double loop_seconds_ = 0;
  double validation_seconds_ = 0;
  uint64_t steps_ = 0;
  std::vector<ChartPoint> validations_;
};

// The arithmetic rate of the steps and, on the CPU, its share of the ceiling
// of the build's products, both as the summary shows them.
struct ComputeRate {
  std::optional<float> gflops;
  std::optional<float> peak_share;
};

// The summary rows about time: how long the steps took, the share of it spent
// in validation, the speed, the arithmetic rate when known, and the validation
// curve when there are at least two validations.
template <class Timing>
void print_run_timing(const Timing& t, const ComputeRate& compute, const std::vector<ChartPoint>& validations) {
  const double share = t.seconds > 0 ? 100.0 * t.validation_seconds / t.seconds : 0.0;
  print_row("用时", fmt::format("{}（验证占 {:.0f}%）", format_duration(static_cast<float>(t.seconds)),
                                std::clamp(share, 0.0, 100.0)));
  const double rate = t.seconds > 0 ? static_cast<double>(t.steps) / t.seconds : 0.0;
  print_row("速度", fmt::format("{} 步/s · {} tok/s", rate_text(rate),
                                group_thousands(static_cast<uint64_t>(
                                    std::llround(rate * static_cast<double>(t.tokens_per_step))))));
  if (compute.gflops && compute.peak_share)
    print_row("算力", fmt::format("{:.1f} GFLOP/s（本机乘加峰值的 {:.0f}%）", *compute.gflops,
                                  100.0 * *compute.peak_share));
  else if (compute.gflops)
    print_row("算力", fmt::format("{:.1f} GFLOP/s", *compute.gflops));
  if (validations.size() < 2) return;
  print_row("验证曲线", fmt::format("{} 次验证", validations.size()));
  const size_t width = std::min<size_t>(terminal_width(), 100);
  for (const std::string& line : block_chart(validations, width > 3 ? width - 3 : width, 3, "step"))
    print_out("  " + line + "\n");
}

void print_prune_report(const PruneReport& report) {
  for (const PrunedFile& d : report.deleted) {
    const std::string score = d.val_loss ? fmt::format("val {:.4f}", *d.val_loss) : std::string("无验证值");
    print_out(kv_line("清理", fmt::format("{}结果 {}（{}）", d.this_run ? "本次" : "旧", d.name, score)) + "\n");
  }
  if (report.this_run_deleted) print_out("  " + yellow("提示") + " 该数据集+架构只保留最优，本次结果不如已有的检查点\n");
  if (report.best_replaced)
    print_out(kv_line("保留", *report.kept + "（该数据集+架构现存最优，val 已记录在文件里）") + "\n");
}

// ---- the phases of a run ----

// The banner and where the architecture comes from: a checkpoint to continue,
// a genome file, or a fresh seed architecture.
Result<Architecture> show_source(const TrainArgs& args, TrainSource source) {
  if (source == TrainSource::Seed)
    if (auto r = check_heads(args.d_model, args.heads, "--heads"); !r) return err(r.error());
  banner_box(fmt::format("Quorridge v{} · 训练", kVersion),
             source == TrainSource::Checkpoint   ? "从检查点继续训练"
             : source == TrainSource::GenomeFile ? "用 genome 架构从头训练"
                                                 : "从头训练种子模型");
  auto arch = load_architecture(args);
  if (!arch) return err(arch.error());
  if (arch->loaded) {
    print_row("继续自", *args.model);
    print_row("架构", display(arch->genome.root));
    print_row("参数", fmt::format("{} 个  |  词表 {}  |  存档 val_loss {}", param_count(arch->loaded->model),
                                  arch->loaded->checkpoint.vocab_itos.size(),
                                  f32_option_debug(arch->loaded->checkpoint.val_loss)));
  } else if (source == TrainSource::GenomeFile) {
    print_row("架构来自", *args.genome);
    print_row("架构", display(arch->genome.root));
    // A file written by a budgeted search names the recipe it was chosen with.
    if (auto text = read_genome_text(*args.genome))
      if (auto recipe = recipe_from_genome_json(*text); recipe && *recipe)
        print_row("配方", fmt::format("取自 genome 文件：{} · lr {} · batch {} · seq {}（命令行给出的选项优先）",
                                      (*recipe)->optim, f32_display((*recipe)->lr), (*recipe)->batch, (*recipe)->seq));
  }
  if (auto r = check_run_shape(args, arch->genome); !r) return err(r.error());
  return arch;
}

// Loads the corpus and shows what was taken from it; own_corpus: a
// continuation took its checkpoint's corpus for want of --data. A corpus
// mostly unknown to a continued checkpoint ends the run here.
Result<Corpus> show_corpus(const TrainArgs& args, const Architecture& arch, bool own_corpus) {
  auto corpus = load_training_corpus(args, arch, [](const DatasetInfo& info) {
    print_row("扫描", fmt::format("{}（{:.1f} MB）· 在整个语料上取样，大文件需要几十秒…", terminal_text(info.name),
                                  static_cast<double>(info.total_bytes) / 1048576.0));
  });
  if (!corpus) return err(corpus.error());
  print_row("数据集", terminal_text(corpus->name));
  print_row("样本", corpus->sampled ? fmt::format("共 {} 条，按内存上限 {} 在整个文件上均匀抽样 {} 条",
                                                  group_thousands(corpus->records_seen),
                                                  size_text(corpus->memory_budget),
                                                  group_thousands(corpus->records_kept))
                                    : fmt::format("全部 {} 条", group_thousands(corpus->records_seen)));
  print_out(fit_terminal("  " + corpus->source, 4) + "\n");
  print_out(stat_row({{"词表", std::to_string(corpus->vocab.size())},
                      {"训练", fmt::format("{} 条", corpus->train.size())},
                      {"验证", fmt::format("{} 条", corpus->val.size())},
                      {"序列", std::to_string(args.seq)}}) +
            "\n");
  if (own_corpus) print_out(dim("        未给 --data：沿用检查点训练时的语料") + "\n");
  print_corpus_notes(*corpus, arch.loaded.has_value());
  if (auto r = check_known_share(*corpus, arch); !r) return err(r.error());
  return corpus;
}

// The files a run writes, checked before any step: the output checkpoint
// (the metrics record, opened before anything loaded, joins them).
struct RunOutputs {
  std::string tag;        // the architecture part of file names
  bool out_given = false; // --out named the checkpoint (it is then not claimed nor pruned)
  std::string out;
  std::optional<MetricsLog> log;
};

Result<RunOutputs> open_outputs(const TrainArgs& args, TrainSource source, const Genome& genome,
                                const Corpus& corpus) {
  RunOutputs o;
  o.tag = arch_tag(args, genome, source == TrainSource::Seed);
  o.out_given = args.out && !trim_ascii(*args.out).empty();
  o.out = resolve_out(
      args.out ? std::optional<std::string_view>(*args.out) : std::nullopt,
      model_file_name(source == TrainSource::Checkpoint ? ModelKind::Finetuned : ModelKind::Trained, corpus.name,
                      o.tag));
  // An output that cannot be written is found now, not after the steps.
  if (auto w = check_output_writable(o.out); !w) return err(w.error() + "，未开始训练");
  // Temporaries of killed runs in the models folder go; those of running ones stay.
  if (!o.out_given) (void)remove_stale_temporaries(std::filesystem::path(o.out).parent_path().string());
  return o;
}

struct ChosenTrainer {
  std::unique_ptr<StepBackend> backend;
  std::string device_label;  // as the plan and the metrics record show it
  bool on_cpu = true;
  CpuReason reason = CpuReason::None;  // why the run is on the CPU (None: on the GPU)
};

// The GPU when it accepts the model and its first loss is positive, else the
// CPU; either steps with the run's optimiser. A continued AdamW run picks up
// the moments saved beside its checkpoint, whichever device wrote them.
Result<ChosenTrainer> choose_trainer(const TrainArgs& args, Model model, const Corpus& corpus, bool continuing,
                                     std::optional<CpuReason> noted = std::nullopt) {
  const bool adamw = args.optim == OptimizerKind::AdamW;
  std::optional<AdamMoments> carried;
  if (adamw && continuing && args.model) {
    MomentsLoad ml = load_moments(*args.model, model);
    if (ml.moments) {
      carried = std::move(ml.moments);
    } else {
      const std::string why = ml.why == MomentsMissing::NoFile ? "旁边没有 AdamW 动量文件"
                              : ml.why == MomentsMissing::OtherWeights
                                  ? "旁边的动量文件属于另一组权重"
                                  : fmt::format("的动量文件读不了（{}）", ml.detail);
      print_err(fmt::format("{} {} {}，本次从新的动量开始\n", yellow("注意"), *args.model, why));
    }
  }
  DeviceChoice choice = choose_device(model, corpus.val, corpus.window_len, args.use_gpu, kTrainingFirstLossFloor,
                                     run_gpu(args.use_gpu), args.optim);
  auto backend = training_backend(args, std::move(model), choice);
  if (!backend) return err(backend.error());
  if (carried) {
    print_row("动量", fmt::format("接续 {}（已更新 {} 次）", moments_path(*args.model), carried->steps));
    (*backend)->set_moments(std::move(*carried));
  }
  // A trainer chosen again for a model built in the first one's place says
  // only what changed.
  if (choice.reason != noted) device_note(choice);
  return ChosenTrainer{
      std::move(*backend),
      choice.reason == CpuReason::None ? fmt::format("GPU · {}（显存 {} MB 可用 / {} MB）", choice.device_name,
                                                     choice.free_memory >> 20, choice.total_memory >> 20)
                                       : std::string("CPU"),
      choice.reason != CpuReason::None, choice.reason};
}

// The steps' arithmetic rate in GFLOP/s: the operations of one step of this
// model (forward and backward over the batch) times the steps, over the time
// the steps took without the validations; none before any step ran.
std::optional<float> step_gflops(const Genome& genome, size_t vocab_size, const RunPlan& plan, size_t window,
                                 double seconds, uint64_t steps) {
  Genome sized = genome;
  sized.vocab_size = vocab_size;
  const double flops = static_cast<double>(model_cost(sized, window).step_flops(window, plan.batch));
  if (steps == 0 || seconds <= 0) return std::nullopt;
  return static_cast<float>(flops * static_cast<double>(steps) / seconds / 1e9);
}

// The validation windows of a run and, with --time, its plan for the budget.
struct RunBudget {
  std::vector<Window> eval_windows;       // periodic validations (all when empty)
  std::optional<MonoTime> loop_end;       // the loop stops here
  std::optional<std::string> row;         // the plan's "时间预算" row
  std::optional<std::string> size_row;    // the plan's "模型规模" row: the size the budget chose
  double step = 0;                        // the step time the plan was made from (seconds)
};

// The times a benchmark fixed for a budgeted run, if it did.
Result<std::optional<FixedBudget>> fixed_budget_times(const TrainArgs& args) {
  const std::optional<std::string> text = env_value(FIXED_BUDGET_ENV);
  if (!args.time_budget || !text) return std::nullopt;
  std::optional<FixedBudget> fixed = parse_fixed_budget(*text);
  if (!fixed)
    return err(fmt::format("环境变量 {} 需要三个秒数“每步,全部验证,准备”，如 0.025,1.2,2，收到 '{}'", FIXED_BUDGET_ENV,
                           terminal_text(*text)));
  return fixed;
}

// Periodic validations over a fixed subset of the windows when asked, and a
// time budget planned from steps measured here (changing the plan's steps,
// warm-up and validation interval), or from the times a benchmark fixed.
RunBudget plan_budget(const TrainArgs& args, RunPlan& plan, const Corpus& corpus, StepBackend& backend,
                      MonoTime run_start, const std::optional<FixedBudget>& fixed) {
  RunBudget b;
  if (args.time_budget) {
    BudgetTimes times;
    double left = 0;
    if (fixed) {
      times = {fixed->step, fixed->full_eval, corpus.val.size()};
      left = *args.time_budget - fixed->setup;
    } else {
      times = measure_budget_times(backend, corpus, plan.batch);
      left = *args.time_budget - seconds_since(run_start);
    }
    const BudgetPlan bp = plan_for_budget(left, times, args.eval_windows);
    plan.total = bp.total;
    plan.warmup = std::max<uint64_t>(plan.total / 10, 1);
    plan.eval_every = bp.eval_every;
    b.eval_windows = eval_subset(corpus.val, bp.eval_windows);
    const double reserve = b.eval_windows.size() < corpus.val.size() ? 2.0 * times.full_eval : 0.0;
    // Fixed times run every planned step: no deadline, and so no re-planning.
    if (!fixed)
      b.loop_end = monotonic_now() + std::chrono::duration_cast<MonoClock::duration>(
                                         std::chrono::duration<double>(std::max(left - reserve, 0.0)));
    b.step = times.step;
    b.row = fmt::format("{}  |  {}每步 {:.1f} ms  |  验证 {} 个窗口", format_duration(static_cast<float>(*args.time_budget)),
                        fixed ? "给定" : "实测", 1000.0 * times.step, b.eval_windows.size());
  } else if (args.eval_windows > 0) {
    b.eval_windows = eval_subset(corpus.val, args.eval_windows);
  }
  return b;
}

// The plan's rows, with hints when the run covers little of the corpus or
// runs long without snapshots.
void show_plan(const TrainArgs& args, const RunPlan& plan, const Corpus& corpus, size_t params,
               const std::string& device_label, const std::string& out, const RunBudget& budget) {
  print_row("模型参数", fmt::format("{} 个", params));
  print_row("设备", device_label);
  print_row("输出", out);
  if (args.optim == OptimizerKind::AdamW) print_row("优化器", "AdamW（β1 0.9  β2 0.95  权重衰减 0.1）");
  if (budget.size_row) print_fitted_row("模型规模", *budget.size_row);
  if (budget.row) print_fitted_row("时间预算", *budget.row);
  if (!args.time_budget && args.eval_windows > 0 && budget.eval_windows.size() < corpus.val.size())
    print_fitted_row("验证窗口", fmt::format("定期验证用其中 {} 个，结束时用全部 {} 个确认", budget.eval_windows.size(),
                                             corpus.val.size()));
  print_fitted_row("计划", fmt::format("{} 步  |  批大小 {}  |  学习率 {} → {:.5f}（warmup {}）  |  每 {} 步验证", plan.total,
                                args.batch, f32_display(plan.peak), plan.floor, plan.warmup, plan.eval_every));
  const uint64_t windows = corpus.train.size();
  const uint64_t covered = sat_mul(plan.batch, plan.total);
  const double passes = static_cast<double>(covered) / static_cast<double>(windows);
  print_fitted_row("覆盖", fmt::format("{} 样本 ≈ 语料的 {:.2f}%（{:.2f} 遍）", group_thousands(covered),
                                100.0 * static_cast<double>(covered) / static_cast<double>(windows), passes));
  if (args.epochs == 0 && !args.time_budget && 100.0 * static_cast<double>(covered) / static_cast<double>(windows) < 10.0)
    print_out(fit_terminal(dim(fmt::format("        默认只跑 {} 步；训完一遍整个语料是 --epochs 1（{} 步），--epochs N 即 N 遍",
                                           group_thousands(plan.total), group_thousands(plan.epoch_steps))),
                           8) +
              "\n");
  if (args.save_every == 0 && plan.total >= 2000)
    print_out(fit_terminal(dim(fmt::format("        {} 步且未设 --save-every：最优检查点只在结束时写一次，"
                                           "进程被强杀或断电会丢掉整轮结果（例如 --save-every {}）",
                                           plan.total, plan.total / 10)),
                           8) +
              "\n");
}

// A record that could not be written is said whatever else failed.
void report_log_error(const std::optional<MetricsLog>& log) {
  if (log && log->error()) print_err(fmt::format("{} 指标记录写入失败：{}\n", yellow("注意"), terminal_text(*log->error())));
}

// Writes the final checkpoint (the best weights, else the current ones) to
// `out`, claiming a generated name (another run may have taken it meanwhile)
// and setting `out` to the name taken. When its file cannot be written after
// all, the weights go to the temporary folder rather than being lost, and the
// run still fails.
Result<void> save_with_rescue(const RunOutputs& outputs, std::string& out, const Model& weights,
                              const Genome& genome, const Corpus& corpus, std::optional<float> best_val) {
  const auto save = [&](const std::string& path) {
    return save_checkpoint(path, weights, genome, corpus.vocab.itos(), corpus.name, best_val);
  };
  ClaimedFiles claimed;
  Result<void> saved;
  if (outputs.out_given) {
    saved = save(out);
  } else if (auto w = claimed.write_new(out, save); w) {
    out = *w;
  } else {
    saved = err(w.error());
  }
  if (saved) return {};
  auto rescue = fallback_output_path(out);
  if (rescue) {
    if (auto again = save(*rescue); !again) rescue = err(again.error());
  }
  if (!rescue) return err(fmt::format("{}；改存到临时文件夹也失败: {}", saved.error(), rescue.error()));
  return err(fmt::format("{}；权重已改存到 {}", saved.error(), *rescue));
}

// The summary after a saved run: the best validation, the files, the time,
// the metrics record's last line, the pruning of older checkpoints and the
// next commands.
void show_summary(const TrainArgs& args, const RunPlan& plan, const LoopResult& r, const TrainScreen& screen,
                  RunOutputs& outputs, const std::string& out, int64_t started_ns, std::optional<float> gflops,
                  bool on_cpu, bool seed_run, const std::string& corpus_name) {
  const bool have_best = std::isfinite(r.best);
  section_heading(r.interrupted ? "训练中断" : "训练完成");
  if (have_best) {
    print_row("最优 val", fmt::format("{:.4f}（第 {} 步）", r.best, r.best_step));
    print_row("困惑度", fmt::format("{:.2f}", std::exp(r.best)));
    if (r.interrupted) print_row("最优权重", fmt::format("{}（val {:.4f}）", out, r.best));
  } else {
    print_row("最优 val", "无 —— 中断发生在第一次验证之前");
  }
  const std::optional<std::string>& current_file = screen.current_file();
  if (current_file)
    print_row("当前权重", *current_file);
  else
    print_row("输出", out);

  // The ceiling is measured now, on the machine as loaded as the run saw it.
  ComputeRate compute{.gflops = gflops, .peak_share = std::nullopt};
  if (gflops && on_cpu)
    if (const double peak = kern::product_peak_gflops(); peak > 0)
      compute.peak_share = static_cast<float>(*gflops / peak);
  const std::optional<float> peak_share = compute.peak_share;
  print_run_timing(screen.timing(), compute, screen.validations());
  std::optional<MetricsLog>& log = outputs.log;
  if (log) {
    const TrainScreen::Timing t = screen.timing();
    const double rate = t.seconds > 0 ? static_cast<double>(t.steps) / t.seconds : 0.0;
    write_record(*log, TrainSummaryRecord{.steps = t.steps,
                                          .total = plan.total,
                                          .best_val_loss = have_best ? std::optional<float>(r.best) : std::nullopt,
                                          .best_step = r.best_step,
                                          .interrupted = r.interrupted,
                                          .elapsed = static_cast<float>(t.seconds),
                                          .validation_seconds = static_cast<float>(t.validation_seconds),
                                          .steps_per_s = static_cast<float>(rate),
                                          .tokens_per_s = static_cast<float>(rate * static_cast<double>(t.tokens_per_step)),
                                          .output = current_file ? *current_file : out,
                                          .gflops = gflops,
                                          .peak_share = peak_share});
  }
  report_log_error(log);

  std::optional<std::string> kept;
  if (!outputs.out_given) {
    const PruneReport report = prune_checkpoints(
        out, current_file ? std::optional<std::string_view>(*current_file) : std::nullopt, args.keep, started_ns);
    print_prune_report(report);
    kept = report.kept;
  }
  const std::string& next = current_file ? *current_file : kept ? *kept : out;
  if (args.optim == OptimizerKind::AdamW) {
    // A continued AdamW run keeps its optimiser (and the moments beside the file).
    print_out(fmt::format("\n  下一步：  quorridge chat --model {0}\n            quorridge train --model {0} --optim adamw --steps 200\n",
                          next));
    return;
  }
  print_out(fmt::format("\n  下一步：  quorridge chat --model {0}\n            quorridge train --model {0} --steps 200\n",
                        next));
  // A first plain run on a real corpus: the faster recipe is worth knowing.
  if (seed_run && corpus_name != "toy" && !args.lr && !args.time_budget)
    print_out(dim(fmt::format("            quorridge train --data {}{} --recipe fast --time 10m   （更快学出可读文字）",
                              terminal_text(corpus_name), args.keep_spaces ? " --keep-spaces" : "")) +
              "\n");
}

// The recipe's sizes as this run would build them (heads and the window as
// given); a size the run cannot build costs nothing, so it is passed over.
std::vector<RecipeSizeCost> recipe_size_costs(const TrainArgs& args, const Corpus& corpus, uint64_t batch) {
  std::vector<RecipeSizeCost> costs;
  for (const RecipeSize& size : RECIPE_SIZES) {
    RecipeSizeCost c;
    if (size.d_model % args.heads == 0) {
      const Genome g = seed_genome(1, size.d_model, size.layers, args.heads, default_ffn_width(size.d_model),
                                   corpus.vocab.size());
      const ModelCost cost = model_cost(g, corpus.window_len);
      if (!model_size_error(cost, corpus.window_len)) c = {cost.step_flops(corpus.window_len, batch), cost.values};
    }
    costs.push_back(c);
  }
  return costs;
}

// A budgeted run of the recipe that was left to choose its size takes the
// largest of RECIPE_SIZES its budget gives enough characters per parameter,
// judged from the first size's measured step. A larger size is built in the
// first one's place on the same device, and its budget planned again: from
// steps measured afresh, or from the fixed times scaled by the operations.
// True when the model was replaced.
Result<bool> grow_to_budget(TrainArgs& args, Architecture& arch, const Corpus& corpus, RunPlan& plan,
                            ChosenTrainer& trainer, RunBudget& budget, MonoTime run_start,
                            const std::optional<FixedBudget>& fixed) {
  if (!args.recipe_sizes_model || !args.time_budget || arch.source != TrainSource::Seed) return false;
  if (args.d_model != RECIPE_SIZES[0].d_model || args.layers != RECIPE_SIZES[0].layers) return false;
  const std::vector<RecipeSizeCost> costs = recipe_size_costs(args, corpus, plan.batch);
  const uint64_t tokens_per_step = plan.batch * corpus.window_len;
  const double train_seconds = static_cast<double>(plan.total) * budget.step;
  const size_t i = recipe_size_for_budget(costs, train_seconds, budget.step, tokens_per_step);
  if (i == 0) return false;
  args.d_model = RECIPE_SIZES[i].d_model;
  args.layers = RECIPE_SIZES[i].layers;
  auto grown = load_architecture(args);
  if (!grown) return err(grown.error());
  arch.genome = std::move(grown->genome);
  auto model = build_run_model(args, arch, corpus);
  if (!model) return err(model.error());
  // The first size's trainer goes first, so that a device with little memory
  // has all of it for the larger model.
  trainer.backend.reset();
  auto again = choose_trainer(args, std::move(*model), corpus, false, trainer.reason);
  if (!again) return err(again.error());
  trainer = std::move(*again);
  std::optional<FixedBudget> scaled = fixed;
  const double ratio = static_cast<double>(costs[i].step_flops) / static_cast<double>(costs[0].step_flops);
  if (scaled) {
    scaled->step *= ratio;
    scaled->full_eval *= ratio;
  }
  budget = plan_budget(args, plan, corpus, *trainer.backend, run_start, scaled);
  const double chars = static_cast<double>(plan.total) * static_cast<double>(tokens_per_step);
  budget.size_row = fmt::format("按时间预算选 d_model {}、{} 层  |  约 {:.0f} 个训练字符/参数（≥ {:.0f}）",
                                args.d_model, args.layers, chars / static_cast<double>(costs[i].values),
                                RECIPE_TOKENS_PER_PARAM);
  return true;
}

// The corpus of a continuation without --data: the checkpoint's own when it
// is still there, else the first dataset (said so). True for its own.
Result<bool> choose_continued_corpus(TrainArgs& args, const Architecture& arch) {
  auto c = continued_corpus(arch);
  if (!c) return err(c.error());
  if (!c->own) {
    std::fflush(stdout);
    print_err(fmt::format("{} 检查点训练时的语料 {} 不在 data/ 下，改用 {}\n", yellow("注意"),
                          arch.loaded->checkpoint.dataset, c->name));
  }
  args.data = c->name;
  return c->own;
}

}  // namespace

Result<void> run_training(const TrainArgs& given) {
  TrainArgs args = given;
  const int64_t started_ns = wall_clock_ns();
  const MonoTime run_start = monotonic_now();
  const TrainSource source = train_source(args);
  auto fixed_times = fixed_budget_times(args);
  if (!fixed_times) return err(fixed_times.error());
  // A metrics record that cannot be opened stops the run before anything loads.
  std::optional<MetricsLog> opened_log;
  if (args.log) {
    auto opened = open_log_option(*args.log);
    if (!opened) return err(opened.error() + "，未开始训练");
    opened_log.emplace(std::move(*opened));
  }
  auto arch = show_source(args, source);
  if (!arch) return err(arch.error());
  bool own_corpus = false;
  if (args.data.empty() && arch->loaded) {
    auto own = choose_continued_corpus(args, *arch);
    if (!own) return err(own.error());
    own_corpus = *own;
  }
  auto loaded_corpus = show_corpus(args, *arch, own_corpus);
  if (!loaded_corpus) return err(loaded_corpus.error());
  const Corpus& corpus = *loaded_corpus;
  const bool continuing = source == TrainSource::Checkpoint;
  RunPlan plan = make_plan(args, corpus.train.size(), continuing);

  if (auto note = slow_step_note(args, arch->genome, corpus.vocab.size(), plan.total))
    print_err(fmt::format("{} {}\n", yellow("注意"), *note));
  auto model = build_run_model(args, *arch, corpus);
  if (!model) return err(model.error());
  const Genome& genome = arch->genome;
  size_t params = param_count(*model);

  auto outputs = open_outputs(args, source, genome, corpus);
  if (!outputs) return err(outputs.error());
  outputs->log = std::move(opened_log);
  std::string out = outputs->out;
  std::optional<MetricsLog>& log = outputs->log;
  auto trainer = choose_trainer(args, std::move(*model), corpus, continuing);
  if (!trainer) return err(trainer.error());
  RunBudget budget = plan_budget(args, plan, corpus, *trainer->backend, run_start, *fixed_times);
  auto grown = grow_to_budget(args, *arch, corpus, plan, *trainer, budget, run_start, *fixed_times);
  if (!grown) return err(grown.error());
  if (*grown) {
    // The files are named after the architecture the run trains.
    params = param_count(trainer->backend->weights());
    auto reopened = open_outputs(args, source, genome, corpus);
    if (!reopened) return err(reopened.error());
    reopened->log = std::move(outputs->log);
    outputs = std::move(reopened);
    out = outputs->out;
  }
  show_plan(args, plan, corpus, params, trainer->device_label, out, budget);

  // The keys and the interrupt catch last until the summary is shown, so that
  // Ctrl-C while the checkpoint is saved does not cut the save short.
  HotkeyInput keys = hotkey_input();
  // Made after the key reader so that it is released first, and a second
  // Ctrl-C still passes through the reader's terminal restore.
  const InterruptCatch interrupt;
  if (keys.usable()) print_row("热键", fmt::format("{} 立即存档   {} 停止并保存", cyan("S"), cyan("Q")));
  if (log)
    write_record(*log, TrainRunRecord{.started = local_timestamp(),
                                      .dataset = corpus.name,
                                      .arch = display(genome.root),
                                      .params = params,
                                      .device = trainer->device_label,
                                      .steps = plan.total,
                                      .batch = plan.batch,
                                      .seq = corpus.window_len,
                                      .lr = plan.peak,
                                      .eval_every = plan.eval_every});

  StepBackend& steps = *trainer->backend;
  TrainScreen screen(plan, corpus, genome, keys, interrupt, out, outputs->tag, steps, log ? &*log : nullptr,
                     args.sample_every);
  if (budget.loop_end) screen.set_deadline(*budget.loop_end);
  const LoopResult r = run_loop(args, plan, corpus, steps, screen, budget.eval_windows);
  screen.finish();

  const std::optional<float> best_val = std::isfinite(r.best) ? std::optional<float>(r.best) : std::nullopt;
  const Model& final_weights = r.best_weights ? *r.best_weights : steps.weights();
  if (auto saved = save_with_rescue(*outputs, out, final_weights, genome, corpus, best_val); !saved) {
    report_log_error(outputs->log);
    return saved;
  }
  const AdamMoments* moments = r.best_weights ? (r.best_moments ? &*r.best_moments : nullptr) : steps.moments();
  if (moments) save_moments_or_warn(out, final_weights, *moments);
  const TrainScreen::Timing t = screen.timing();
  show_summary(args, plan, r, screen, *outputs, out, started_ns,
               step_gflops(genome, corpus.vocab.size(), plan, corpus.window_len, t.seconds - t.validation_seconds,
                           t.steps),
               trainer->on_cpu, source == TrainSource::Seed, corpus.name);
  return {};
}

}  // namespace q
