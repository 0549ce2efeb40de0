#include "cli/evolve_command.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/train_cmd.h"
#include "core/version.h"
#include "core/text.h"
#include "evolve/journal.h"
#include "data/dataset.h"
#include "cli/probed_device.h"
#include "cli/evolve_distributed.h"
#include "cli/log_option.h"
#include "cli/output_check.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "store/model_store.h"
#include "store/checkpoint.h"
#include "train/train.h"
#include "engine/model.h"
#include "ui/input.h"
#include "ui/progress.h"
#include "ui/screen.h"

namespace q {

void print_line(std::string_view text) {
  print_out(text);
  std::fflush(stdout);
}

void EvolveScreen::scored_on_cpu() {
  // The note goes to standard error: the live bar leaves the line first.
  if (bar_) bar_->clear();
  // Said once per process, the first time any individual falls back.
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& dev = probed_device();
    // Without a device there is no memory or head size to blame: the device
    // probe and the banner have already said that there is no GPU.
    if (!dev) return;
    const uint64_t free_mb = device_free_memory() >> 20;
    const uint64_t total_mb = dev->total_memory >> 20;
    print_err(fmt::format(
        "  注意 GPU 训练器不可用（显存 {} MB 可用 / {} MB）——常见原因是显存不足，或该架构的头维度超过内核上限"
        "（dk > {}）；本次进化的适应度在 CPU 上评估。`quorridge gpu` 可查看设备、显存与内核自检\n",
        free_mb, total_mb, kMaxGpuHeadDim));
  });
}

void EvolveScreen::generation_started(uint64_t g, size_t count) {
  generation_ = g;
  generation_start_ = monotonic_now();
  fitness_.clear();
  bar_.reset();
  if (!extras_.times) return;
  bar_.emplace(count);
  if (!bar_->live()) bar_.reset();
}

void EvolveScreen::individual_scored(const Genome& scored, size_t index, size_t count, double seconds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  fitness_.push_back(scored.fitness.value_or(nan));
  if (bar_) {
    const BarFigure figures[] = {{fmt::format("第 {} 代", generation_), bar_keep::kMain},
                                 {fmt::format("个体 {}", scored.id), bar_keep::kDetail}};
    bar_->update(index + 1, figures);
  }
  if (extras_.log) {
    write_record(*extras_.log, IndividualRecord{.generation = generation_,
                                                .index = index,
                                                .id = scored.id,
                                                .parent = scored.parent_id,
                                                .mutation = scored.mutation,
                                                .tree = display(scored.root),
                                                .params = model_cost(scored, scored.max_seq).values,
                                                .complexity = param_estimate(scored.root, scored.d_model),
                                                .fitness = scored.fitness,
                                                .val_loss = scored.val_loss,
                                                .seconds = static_cast<float>(seconds)});
  }
}

void EvolveScreen::noise_measured(const NoiseFloor& noise) {
  if (extras_.noise_line) {
    const std::string line = kv_line(
        "噪声底", fmt::format("{}（genome {} 换种子重评：{} 对 {}）  未训练损失 {}  {}", fixed(noise.floor(), 4),
                              noise.genome_id, fixed(noise.first, 4), fixed(noise.repeat, 4),
                              fixed(noise.untrained, 4), dim(format_duration(static_cast<float>(noise.seconds)))));
    if (bar_) bar_->line(fit_terminal(line, 13));
    else print_line(fit_terminal(line, 13) + "\n");
  }
  if (extras_.log) {
    write_record(*extras_.log, NoiseRecord{.genome = noise.genome_id,
                                           .first = noise.first,
                                           .repeat = noise.repeat,
                                           .floor = noise.floor(),
                                           .untrained = noise.untrained,
                                           .seconds = static_cast<float>(noise.seconds)});
  }
}

void EvolveScreen::noise_warning(const NoiseVerdict& v) {
  const std::string suggestion =
      fmt::format("试试更多的 --steps（现为 {}）或更大的 --pool-val（现为 {}）", v.steps, v.pool_val);
  std::string text;
  if (v.kind == NoiseKind::RankingIsNoise) {
    text = fmt::format("第 {} 代最优 {} 与中位数 {} 只差 {}，在噪声之内（噪声底 {}）：这一代的排名主要是噪声。{}", v.generation,
                       fixed(v.best, 4), fixed(v.median, 4), fixed(v.median - v.best, 4), fixed(v.floor, 4),
                       suggestion);
  } else {
    text = fmt::format("第 {} 代最优的验证损失 {} 比未训练模型的 {} 只低 {}，在噪声之内（噪声底 {}）：个体几乎没学到东西。{}",
                       v.generation, fixed(v.best, 4), fixed(v.untrained, 4), fixed(v.untrained - v.best, 4),
                       fixed(v.floor, 4), suggestion);
  }
  print_line(fit_terminal(fmt::format("  {} {}", yellow("提示"), text), 7) + "\n");
}

// Where a generation row's continuation lines start: under "最优", past
// "  第  3代 │ ".
constexpr std::size_t kGenerationIndent = 12;

void EvolveScreen::ranked(const GenerationRecord& record) {
  const double seconds = seconds_since(generation_start_);
  std::string line = generation_line(record);
  if (extras_.times) line += "  " + dim(format_duration(static_cast<float>(seconds)));
  // On a narrow terminal a long tree wraps under the best value's column.
  line = fit_terminal(line, kGenerationIndent);
  if (bar_) {
    bar_->line(line);
    bar_.reset();
  } else {
    print_line(line + "\n");
  }
  if (extras_.log) {
    std::vector<float> finite;
    for (float f : fitness_)
      if (std::isfinite(f)) finite.push_back(f);
    std::sort(finite.begin(), finite.end());
    const size_t n = finite.size();
    const float median = n == 0 ? std::numeric_limits<float>::quiet_NaN()
                         : n % 2 == 1 ? finite[n / 2]
                                      : 0.5f * (finite[n / 2 - 1] + finite[n / 2]);
    write_record(*extras_.log, GenerationMetrics{.generation = record.generation,
                                                 .best = record.best,
                                                 .mean = record.mean,
                                                 .median = median,
                                                 .best_id = record.id,
                                                 .tree = record.text,
                                                 .seconds = static_cast<float>(seconds),
                                                 .elapsed = static_cast<float>(seconds_since(run_start_))});
  }
}

void EvolveScreen::champion_kept(uint64_t genome_id) {
  print_line(fmt::format("  ↳ 冠军权重已保留（genome {}）\n", genome_id));
}

void print_champion_note(const EvolveResult& result) {
  if (!result.champion || result.champion->genome.id == result.best.id) return;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Genome& kept = result.champion->genome;
  print_line(fmt::format(
      "  注意：评分最高的是 genome {}（适应度 {}），但保留下来的权重属于 genome {}（适应度 {}）；检查点跟随保留的权重\n",
      result.best.id, fixed(result.best.fitness.value_or(nan), 4), kept.id, fixed(kept.fitness.value_or(nan), 4)));
}

namespace {

// The file a search locks while it runs from the journal at path.
std::string journal_lock_path(std::string_view journal) { return std::string(journal) + ".lock"; }

// The evolve command's run: besides the screen, the champion files (automatic
// whenever the champion changes, manual on S) and the Q key, answered between
// generations.
class EvolveFiles final : public EvolveScreen {
 public:
  EvolveFiles(std::string dataset, std::string run_stamp, HotkeyInput& keys, const InterruptCatch& interrupt,
              Extras extras)
      : EvolveScreen(extras),
        dataset_(std::move(dataset)), run_stamp_(std::move(run_stamp)), keys_(keys), interrupt_(interrupt) {}

  // A distributed run stops, like Q, once no helper rank is left.
  void stop_when_alone(const DistributedJob* job) { job_ = job; }

  // Automatic champion paths in the order they were chosen.
  const std::vector<std::string>& saved_paths() const { return saved_paths_; }

  EvolveRequest generation_done(const GenerationEnd& end) override {
    const std::string tag = arch_tag(end.champion ? *end.champion : end.best);
    std::optional<std::string> path;
    bool automatic = false;
    if (end.champion_changed) {
      path = models_path(model_file_name(ModelKind::Champion, dataset_, tag, std::nullopt, run_stamp_));
      automatic = true;
    }
    const HotKey key = poll_hotkey(keys_);
    // Ctrl-C stops the way Q does, so the finished generations are not lost.
    if (key == HotKey::Quit || interrupt_.requested()) {
      print_line("  ↳ 收到停止，将在本代结束后写出结果\n");
      // A champion found in this generation still takes its automatic name
      // (unannounced; the report writes it there again): the run's results
      // then carry the champion's own tag, and a resumed run goes on writing it.
      if (automatic && end.champion)
        if (auto ck = end.champion_checkpoint()) (void)save(*path, *ck, true);
      return EvolveRequest::Stop;
    }
    if (job_ && job_->helpers_lost()) {
      print_line("  ↳ 其余 MPI 进程都已失联，停止并写出结果\n");
      return EvolveRequest::Stop;
    }
    if (key == HotKey::Save) {
      path = models_path(model_file_name(ModelKind::Manual, dataset_, tag, fmt::format("gen{}", end.generation)));
      automatic = false;
    }
    if (path) {
      if (!end.champion) {
        print_err("  尚无冠军可保存（本代评估完成后即可）\n");
      } else if (auto ck = end.champion_checkpoint(); !ck) {
        print_err("  尚无权重可保存\n");
      } else if (auto w = save(*path, *ck, automatic); !w) {
        print_err(fmt::format("  保存失败：{}\n", terminal_text(w.error())));
      } else {
        print_line(fit_terminal(fmt::format("  ↳ 已保存冠军权重（第 {} 代）到 {}", end.generation, *w), 4) + "\n");
      }
    }
    return EvolveRequest::Continue;
  }

  // Keeps the search's journal: written after every generation, first under a
  // name claimed in models/journals/, or over `path` (the journal a resumed
  // run continues), whose files the run goes on owning.
  void keep_journal(CorpusIdentity corpus, std::optional<std::string> path, const JournalFiles& restored) {
    corpus_ = std::move(corpus);
    journal_path_ = std::move(path);
    saved_paths_ = restored.saved_paths;
    claimed_names_ = restored.claimed;
    if (journal_path_) {
      // Marked as this process's while it runs, so that nobody resumes it twice at once.
      const std::filesystem::path p(*journal_path_);
      const std::string mark = (p.parent_path() / in_use_marker(p.filename().string(), process_id())).string();
      if (write_file_atomic(mark, "")) journal_mark_ = mark;
    }
  }
  ~EvolveFiles() override {
    if (journal_mark_) (void)remove_file(*journal_mark_);
  }
  const std::optional<std::string>& journal_path() const { return journal_path_; }
  // The journal last written (none before the first generation ended).
  const std::optional<EvolveJournal>& last_journal() const { return last_journal_; }

  void resumable(const ResumePoint& point) override {
    last_journal_ = journal_at(point, corpus_, run_stamp_, JournalFiles{saved_paths_, claimed_names_, std::nullopt, std::nullopt});
    const std::string text = journal_json(*last_journal_);
    Result<void> written;
    if (journal_path_) {
      written = write_file_atomic(*journal_path_, text);
    } else {
      auto claimed = claimed_.write_new(journal_file_path(dataset_, run_stamp_), [&](const std::string& staged) {
        return write_file_atomic(staged, text);
      });
      if (claimed) {
        journal_path_ = *claimed;
        // A fresh search holds its journal as a resumed one does.
        if (auto lock = FileLock::take(journal_lock_path(*journal_path_))) journal_lock_ = std::move(*lock);
      } else {
        written = err(claimed.error());
      }
    }
    // Said once: the search goes on, it only cannot be resumed from here.
    if (!written && !journal_failed_) {
      journal_failed_ = true;
      print_err(fmt::format("  搜索日志写出失败（停下后无法续跑）：{}\n", terminal_text(written.error())));
    }
  }

  void champion_restored(const Genome& recorded, const Genome& retrained) override {
    print_line(fmt::format("  ↳ 冠军权重已按 genome {} 重新训练\n", retrained.id));
    auto bits = [](const std::optional<float>& v) { return v ? std::bit_cast<uint32_t>(*v) : 0u; };
    if (bits(recorded.fitness) != bits(retrained.fitness)) {
      const float nan = std::numeric_limits<float>::quiet_NaN();
      print_err(fmt::format("  {} 重新训练的冠军适应度 {} 与日志记录的 {} 不同（评分的设备或程序变了）；"
                            "续跑的结果不会与不停下的搜索逐位相同\n",
                            yellow("注意"), f32_display(retrained.fitness.value_or(nan)),
                            f32_display(recorded.fitness.value_or(nan))));
    }
  }

 private:
  // Writes the champion under the name a save asks for. A name is claimed the
  // first time this run uses it (another run started in the same second may
  // hold it; the claim then takes a numbered name) and overwritten after
  // that, since it is this run's own file. Automatic saves are remembered.
  Result<std::string> save(const std::string& wanted, const Checkpoint& ck, bool automatic) {
    auto own = std::find_if(claimed_names_.begin(), claimed_names_.end(),
                            [&](const auto& named) { return named.first == wanted; });
    std::string path;
    if (own != claimed_names_.end()) {
      path = own->second;
      if (auto w = write_checkpoint(path, ck); !w) return err(w.error());
    } else {
      auto w = claimed_.write_new(wanted, [&](const std::string& staged) { return write_checkpoint(staged, ck); });
      if (!w) return err(w.error());
      path = *w;
      claimed_names_.emplace_back(wanted, path);
    }
    if (automatic && (saved_paths_.empty() || saved_paths_.back() != path)) saved_paths_.push_back(path);
    return path;
  }

  std::string dataset_;
  std::string run_stamp_;
  HotkeyInput& keys_;
  const InterruptCatch& interrupt_;
  const DistributedJob* job_ = nullptr;
  std::vector<std::string> saved_paths_;
  ClaimedFiles claimed_;
  std::vector<std::pair<std::string, std::string>> claimed_names_;  // wanted name, claimed path
  CorpusIdentity corpus_;
  std::optional<std::string> journal_path_;
  std::optional<EvolveJournal> last_journal_;
  std::optional<std::string> journal_mark_;
  std::optional<FileLock> journal_lock_;
  bool journal_failed_ = false;
};

float history_key(const GenerationRecord& r) {
  return std::isfinite(r.best) ? r.best : std::numeric_limits<float>::infinity();
}

// The best generations (at most five, by fitness) and the champion's rows.
void show_ranking(const EvolveResult& result) {
  section_heading("历代最优（按适应度）");
  std::vector<GenerationRecord> ranked = result.history;
  std::stable_sort(ranked.begin(), ranked.end(), [](const GenerationRecord& a, const GenerationRecord& b) {
    return history_key(a) < history_key(b);
  });
  if (ranked.size() > 5) ranked.resize(5);
  for (const auto& r : ranked) print_out(fit_terminal(generation_line(r), kGenerationIndent) + "\n");

  const Genome& best = result.best;
  // The summary's first line is the row; its second, the tree, stays as it is.
  const std::string summary = genome_summary(best);
  const std::size_t tree_at = summary.find('\n');
  print_out(fit_terminal(kv_line("冠军", summary.substr(0, tree_at)), 13) + summary.substr(tree_at) + "\n");
  if (best.mutation) print_out(fit_terminal(kv_line("突变", terminal_text(*best.mutation)), 13) + "\n");
  print_out(kv_line("评估次数", std::to_string(result.evaluations)) + "\n");
}

// Writes the best genome as a small file of its own under a claimed name.
// The path (the wanted one when nothing was written) and whether it was written.
std::pair<std::string, bool> save_genome(const EvolveArgs& args, const Genome& best, ClaimedFiles& claimed) {
  std::string genome_path = models_path(model_file_name(ModelKind::Genome, args.data, arch_tag(best)));
  const std::string genome_text = to_json_pretty(best);
  auto w = claimed.write_new(genome_path,
                             [&](const std::string& staged) { return write_file_atomic(staged, genome_text); });
  if (!w) {
    print_err(fmt::format("{} 冠军架构（genome）未写出: {}\n", error_label(), terminal_text(w.error())));
    return {genome_path, false};
  }
  print_out(fit_terminal(kv_line("架构", fmt::format("{} {}", green("已保存"), *w)), 13) + "\n");
  return {*w, true};
}

// Writes the champion checkpoint: to --out, over the run's own file from a
// save during the generations, or under a claimed name. When that fails the
// weights go to the temporary folder rather than being lost, and none is
// returned after saying so.
std::optional<std::string> save_champion(const EvolveArgs& args, const std::optional<std::string>& out,
                                         const Checkpoint& ck, const std::vector<std::string>& saved_paths,
                                         ClaimedFiles& claimed) {
  const std::string default_name = model_file_name(ModelKind::Champion, args.data, arch_tag(ck.genome));
  std::string path;
  Result<void> written;
  if (out) {
    path = resolve_out(*out, default_name);
    written = write_checkpoint(path, ck);
  } else if (!saved_paths.empty()) {
    path = saved_paths.back();
    written = write_checkpoint(path, ck);
  } else {
    path = models_path(default_name);
    auto claimed_path =
        claimed.write_new(path, [&](const std::string& staged) { return write_checkpoint(staged, ck); });
    if (claimed_path) path = *claimed_path;
    else written = err(claimed_path.error());
  }
  if (written) return path;
  print_err(fmt::format("{} 保存冠军模型失败: {}\n", error_label(), terminal_text(written.error())));
  auto rescue = fallback_output_path(path);
  if (rescue) {
    if (auto again = write_checkpoint(*rescue, ck); !again) rescue = err(again.error());
  }
  if (rescue)
    print_err(fmt::format("  冠军权重未写出到 {}，已改存到 {}\n", path, *rescue));
  else
    print_err(fmt::format("  冠军权重未写出到 {}，改存到临时文件夹也失败: {}\n", path, terminal_text(rescue.error())));
  return std::nullopt;
}

// The result's summary and files; false when a file could not be written
// (each failure is said with what was not written).
bool report(const EvolveArgs& args, const std::optional<std::string>& out, EvolveResult& result,
            const std::vector<std::string>& saved_paths, JournalFiles* written_files = nullptr) {
  if (result.stopped) {
    print_out(fmt::format("  {} 已按 Q 停止，下面写出的冠军是已完成代数里的最优\n", yellow("中断")));
  }
  show_ranking(result);
  // Generated names are claimed, never overwritten: another run started in
  // the same second may have taken the same name.
  ClaimedFiles claimed;
  const auto [genome_path, genome_written] = save_genome(args, result.best, claimed);
  if (genome_written && written_files) written_files->genome = genome_path;
  if (!result.champion) {
    print_out(fmt::format("{} 冠军没有保留权重（仅有架构）\n", yellow("注意")));
    return genome_written;
  }
  const Checkpoint& ck = *result.champion;
  const std::optional<std::string> path = save_champion(args, out, ck, saved_paths, claimed);
  if (!path) return false;
  // One champion file per run: the automatic saves it supersedes go.
  for (const auto& old : saved_paths) {
    if (old != *path) (void)remove_file(old);
  }
  if (written_files) written_files->champion = *path;
  const float val = ck.val_loss.value_or(std::numeric_limits<float>::quiet_NaN());
  print_out(fit_terminal(kv_line("冠军模型", fmt::format("{} {}  (数据集 {} · 词表 {} · val_loss≈{})", green("已保存"),
                                                         *path, terminal_text(ck.dataset), ck.vocab_itos.size(),
                                                         std::isnan(val) ? std::string("NaN")
                                                                         : fmt::format("{:.4f}", val))),
                         13) +
            "\n");
  print_out(fmt::format("\n  下一步：  quorridge chat  --model {}\n            quorridge train --genome {} --data {}\n",
                        *path, genome_path, terminal_text(ck.dataset)));
  return genome_written;
}

// ---- the phases of a search ----

// The banner, the device and the settings of the search.
void show_search(const EvolveArgs& args, const ResumeFrom* resume, const DistributedJob* job) {
  // With --cpu the device is never probed.
  const DeviceInfo* device = args.use_gpu && probed_device() ? &*probed_device() : nullptr;
  const std::string device_text =
      device ? fmt::format("{} · {}（显存 {} MB 可用 / {} MB）", green("GPU"), device->name,
                           device_free_memory() >> 20, device->total_memory >> 20)
             : yellow("CPU");

  banner_box(fmt::format("Quorridge v{} · 架构进化", kVersion),
             "按验证损失选择结构：递归深度 / 头数 / FFN / tied 共享 / 残差包裹");
  if (args.use_gpu && !device) {
    print_out(fit_terminal(fmt::format("{} {}", yellow("注意"), no_device_note("进化")), 5) + "\n");
  }
  print_out(kv_line("设备", device_text) + "\n");
  print_out(kv_line("数据集", terminal_text(args.data) + (args.keep_spaces ? "（保留空格）" : "")) + "\n");
  if (job) {
    print_out(kv_line("进程", fmt::format("MPI {} 个：0 号负责搜索、屏幕与文件，其余评分", job->ranks())) + "\n");
  }
  print_out(stat_row({{"种群", fmt::format("{} 个体", args.pop)},
                      {"代数", std::to_string(args.gens)},
                      {"精英", std::to_string(args.elite)},
                      {"每体", std::to_string(args.steps)},
                      {"lr", f32_display(args.lr)}}) +
            "\n");
  print_out(stat_row({{"宽度", std::to_string(args.d_model)},
                      {"序列", std::to_string(args.seq)},
                      {"惩罚", fmt::format("λ {}", f32_display(args.lambda))}}) +
            "\n");
  if (stdin_is_terminal()) {
    print_out(fit_terminal(kv_line("热键", fmt::format("{} 立即保存冠军权重   {} 保存并停止（每代结束时响应）", cyan("S"),
                                                     cyan("Q"))),
                           13) +
              "\n");
  }
  if (resume) {
    print_out(kv_line("续跑", fmt::format("已完成 {} 代，从第 {} 代接着跑 · 日志 {}", resume->journal.generations_done,
                                          resume->journal.generations_done, resume->path)) +
              "\n");
  }
  std::fflush(stdout);
}

// The corpus and the first population, or the resumed search's state.
Result<EvolveSetup> prepare_search(const EvolveArgs& args, const ResumeFrom* resume) {
  auto setup = prepare_evolution(args, run_gpu(args.use_gpu));
  if (!setup) return err(setup.error());
  if (resume)
    if (auto restored = restore_journal(*setup, resume->journal); !restored) return err(restored.error());
  return setup;
}

// A metrics record that cannot be opened stops the run before anything
// loads. The error is the whole message line.
Result<std::optional<MetricsLog>> open_search_log(const std::optional<std::string>& log_path) {
  std::optional<MetricsLog> log;
  if (log_path) {
    auto opened = open_log_option(*log_path);
    if (!opened) return err(fmt::format("{} {}，未开始进化", error_label(), terminal_text(opened.error())));
    log.emplace(std::move(*opened));
  }
  return log;
}

// The champion's folder must take a file before any generation runs (and
// after the corpus loaded, so that a refused corpus leaves nothing behind);
// then the record, when there is one, starts with the search's settings.
// The error is the whole message line.
Result<void> open_search_outputs(const EvolveArgs& args, const std::optional<std::string>& out,
                                 std::optional<MetricsLog>& log) {
  const std::string probe = resolve_out(out, "champion.json");
  if (auto w = check_output_writable(probe); !w) return err(fmt::format("{} {}，未开始进化", error_label(), terminal_text(w.error())));
  if (log) {
    write_record(*log, EvolveRunRecord{.started = local_timestamp(),
                                       .dataset = args.data,
                                       .pop = args.pop,
                                       .gens = args.gens,
                                       .elite = args.elite,
                                       .steps = args.steps,
                                       .seed = args.seed,
                                       .lr = args.lr,
                                       .lambda = args.lambda,
                                       .pool_train = args.pool_train,
                                       .pool_val = args.pool_val});
  }
  return {};
}

// What the generations left: the result, the automatic champion files and the journal.
struct SearchRun {
  Result<EvolveResult> result;
  std::vector<std::string> saved_paths;
  std::optional<std::string> journal_path;
  std::optional<EvolveJournal> journal;
};

// Runs the generations with the hot keys, the champion files and the journal.
SearchRun run_search(EvolveSetup& setup, const EvolveArgs& args, const ResumeFrom* resume, MetricsLog* log,
                     DistributedJob* job) {
  setup.measure_noise = true;
  if (job) {
    setup.scorer = &job->scorer([](const std::string& line) {
      print_err(fmt::format("  {} {}\n", yellow("注意"), terminal_text(line)));
      std::fflush(stderr);
    });
  }
  // The terminal is in key mode only while the generations run.
  HotkeyInput keys = hotkey_input();
  // Made after the key reader so that it is released first, and a second
  // Ctrl-C still passes through the reader's terminal restore. A scheduler's
  // SIGTERM stops the search the same way, so its journal is complete.
  const InterruptCatch interrupt(StopSignals::InterruptOrTerminate);
  EvolveFiles files(args.data, resume ? resume->journal.run_stamp : local_timestamp(), keys, interrupt,
                    {.times = true, .noise_line = true, .log = log});
  files.keep_journal(corpus_identity(setup.corpus), resume ? std::optional(resume->path) : std::nullopt,
                     resume ? resume->journal.files : JournalFiles{});
  files.stop_when_alone(job);
  SearchRun run{run_evolution(setup, files), {}, {}, {}};
  run.saved_paths = files.saved_paths();
  run.journal_path = files.journal_path();
  run.journal = files.last_journal();
  return run;
}

// The journal's last state names the run's result files; a champion file the
// report had to name anew becomes one a resumed run supersedes.
void close_journal(const SearchRun& run, EvolveJournal journal, const JournalFiles& results) {
  journal.files.champion = results.champion;
  journal.files.genome = results.genome;
  auto& paths = journal.files.saved_paths;
  if (results.champion && is_run_champion_path(*results.champion) &&
      std::find(paths.begin(), paths.end(), *results.champion) == paths.end())
    paths.push_back(*results.champion);
  (void)write_file_atomic(*run.journal_path, journal_json(journal));
  if (!journal.finished()) print_out(kv_line("续跑", fmt::format("quorridge evolve --resume {}", *run.journal_path)) + "\n");
}

}  // namespace

int evolve_screen(const EvolveArgs& args, std::optional<std::string> out, const ResumeFrom* resume,
                  std::optional<std::string> log_path, DistributedJob* job) {
  // Temporaries of killed runs are swept; those of running ones stay.
  (void)remove_stale_temporaries("models");
  (void)remove_stale_temporaries(std::filesystem::path(journal_file_path("", "")).parent_path().string());
  show_search(args, resume, job);
  auto log = open_search_log(log_path);
  if (!log) {
    print_err(log.error() + "\n");
    return 1;
  }
  auto setup = prepare_search(args, resume);
  if (!setup) {
    print_err(fmt::format("{} {}\n", error_label(), terminal_text(setup.error())));
    return 1;
  }
  if (auto opened = open_search_outputs(args, out, *log); !opened) {
    print_err(opened.error() + "\n");
    return 1;
  }
  const MonoTime run_start = monotonic_now();
  SearchRun run = run_search(*setup, args, resume, *log ? &**log : nullptr, job);
  if (!run.result) {
    print_err(fmt::format("{} {}\n", red("进化失败"), terminal_text(run.result.error())));
    if (run.journal && run.journal_path)
      print_err(fmt::format("  已完成的 {} 代记在日志里，可接着跑：quorridge evolve --resume {}\n",
                            run.journal->generations_done, *run.journal_path));
    return 1;
  }
  EvolveResult& result = *run.result;
  const bool stopped_early = result.stopped;  // by Q, a signal, or no helper rank left
  if (job && job->helpers_lost() && result.stopped) {
    // Stopped because no helper rank was left, not by Q.
    print_out(fmt::format("  {} 其余 MPI 进程都已失联，下面写出的冠军是已完成代数里的最优\n", yellow("中断")));
    result.stopped = false;
  }
  print_champion_note(result);
  if (*log) {
    write_record(**log, EvolveSummaryRecord{.evaluations = result.evaluations,
                                            .best_id = result.best.id,
                                            .best_fitness = result.best.fitness,
                                            .best_val_loss = result.best.val_loss,
                                            .stopped = stopped_early,
                                            .elapsed = static_cast<float>(seconds_since(run_start))});
    if ((*log)->error()) print_err(fmt::format("{} 指标记录写入失败：{}\n", yellow("注意"), terminal_text(*(*log)->error())));
  }
  JournalFiles results;
  const bool written = report(args, out, result, run.saved_paths, &results);
  if (run.journal && run.journal_path) close_journal(run, *run.journal, results);
  std::fflush(stdout);
  return written ? 0 : 1;
}

namespace {

// Whether the option is on the command line, as a switch, with a value or "=value".
bool option_given(CommandArgs args, std::string_view name) {
  for (const std::string& a : args)
    if (a == name || (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=')) return true;
  return false;
}

// The checks of the search settings beyond their kinds, in the order their
// messages are reported; `lr_given` is the --lr text of the command line.
Result<void> check_search_options(const EvolveArgs& a, std::string_view lr_given) {
  if (auto heads = check_heads(a.d_model, a.seed_heads, "--seed-heads"); !heads) return heads;
  if (auto seq = check_seq_option(a.seq); !seq) return seq;
  if (a.pop == 0) return err("--pop 至少为 1");
  if (a.elite >= a.pop)
    return err(fmt::format(
        "--elite {} 必须小于 --pop {}：精英占满整个种群就没有子代，后续每一代都在原地重新评估同一批基因组"
        "（想要小种群就一并调低 --elite，例如 --pop 1 --elite 0）",
        a.elite, a.pop));
  if (a.steps == 0) return err("--steps 至少为 1，收到 0");
  if (auto lr = check_rate_option(a.lr, lr_given); !lr) return lr;
  if (a.gens == 0) return err("--gens 至少为 1（0 代不会评估任何基因组）");
  return {};
}

// evolve --resume FILE: continues the journal's search with its own settings;
// only output options may be given besides.
int resume_search(CommandArgs args, const std::string& path, DistributedJob* job) {
  auto journal = read_journal(path);
  if (!journal) {
    print_err(fmt::format("evolve: 日志 {} 不能续跑：{}\n", path, terminal_text(journal.error())));
    return 1;
  }
  const std::filesystem::path journal_file(path);
  const auto busy = names_in_use(journal_file.parent_path().empty() ? "." : journal_file.parent_path().string());
  if (std::find(busy.begin(), busy.end(), journal_file.filename().string()) != busy.end()) {
    print_err(fmt::format("evolve: 日志 {} 的搜索还在另一个进程里运行，不能同时续跑\n", path));
    return 1;
  }
  // Held until the search ends: a second resume started at the same moment
  // finds it taken.
  auto lock = FileLock::take(journal_lock_path(path));
  if (!lock) {
    if (lock.error().error.empty() && lock.error().holder == 0)
      print_err(fmt::format("evolve: 日志 {} 的搜索还在另一个进程里运行，不能同时续跑\n", terminal_text(path)));
    else if (lock.error().error.empty())
      print_err(fmt::format("evolve: 日志 {} 的搜索正由进程 {} 运行，不能同时续跑\n", terminal_text(path),
                            lock.error().holder));
    else
      print_err(fmt::format("evolve: 日志 {} 无法加锁：{}\n", terminal_text(path), terminal_text(lock.error().error)));
    return 1;
  }
  // Every option that fills a search setting is refused: the journal's value stands.
  for (const OptionRow& row : find_command("evolve")->rows) {
    const std::optional<std::string> value = setting_text(row, journal->args);
    if (value && option_given(args, row.flag)) {
      print_err(fmt::format("evolve: --resume 接着跑日志里的搜索，设置都取自日志，不能再给 {}（日志中为 {}）\n",
                            row.flag, *value));
      return 1;
    }
  }
  if (journal->finished()) {
    print_out(fmt::format("日志 {} 记录的搜索已跑完全部 {} 代，没有要续跑的代数\n", path, journal->args.gens));
    if (journal->files.champion) print_out(kv_line("冠军模型", *journal->files.champion) + "\n");
    if (journal->files.genome) print_out(kv_line("架构", *journal->files.genome) + "\n");
    return 0;
  }
  const ResumeFrom from{path, std::move(*journal)};
  return evolve_screen(from.journal.args, option_value(args, "--out"), &from, option_value(args, "--log"), job);
}

}  // namespace

int evolve_command(CommandArgs args) {
  // Under --mpi every rank joins the job first; the helper ranks only score.
  std::unique_ptr<DistributedJob> job;
  if (has_switch(args, "--mpi")) {
    auto joined = join_distributed(args);
    if (!joined) {
      print_err(fmt::format("evolve: {}\n", terminal_text(joined.error())));
      return 1;
    }
    job = std::move(*joined);
    if (!job->leader()) return serve_as_helper(*job);
  }
  if (!screen_option_values_or_report("evolve", args)) return 1;
  if (auto bad = distributed_option_error(args)) {
    print_error_line(*bad);
    return 1;
  }
  if (auto journal = option_value(args, "--resume")) {
    const int status = resume_search(args, *journal, job.get());
    return job ? job->finish(status) : status;
  }

  const Command& evolve = *find_command("evolve");
  EvolveArgs a;
  read_settings(evolve, args, a);
  if (!option_value(args, "--data")) {
    auto name = default_dataset();
    if (!name) {
      print_error_line(name.error());
      return 1;
    }
    a.data = *name;
  }
  if (auto bad = check_search_options(a, option_value(args, "--lr").value_or("")); !bad) {
    print_error_line(bad.error());
    return 1;
  }
  const int status = evolve_screen(a, option_value(args, "--out"), nullptr, option_value(args, "--log"), job.get());
  return job ? job->finish(status) : status;
}

}  // namespace q
