/*
 * Runs the evolve command: it reads and checks the options, joins an MPI job when asked, and sends
 * the run to a resumed, budgeted or plain architecture search. A plain search shows its banner,
 * starts the search, and runs the generations with hot keys, an interrupt catch and a journal. It
 * then writes the champion's genome and weights and closes the journal with the files written.
 * EvolveScreen receives the search's progress calls in order: generation_started,
 * individual_scored for each genome, then ranked. Between those calls it keeps the generation
 * number, its start time, the fitness values seen so far and an optional live bar.
 */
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
#include "cli/evolve_budget.h"
#include "cli/evolve_distributed.h"
#include "cli/evolve_search.h"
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

// The flush makes the line appear at once even when stdout is buffered, such as when it goes to a
// pipe.
void print_line(std::string_view text) {
  print_out(text);
  std::fflush(stdout);
}

void EvolveScreen::scored_on_cpu() {
  // The note goes to standard error: the live bar leaves the line first.
  if (bar_) bar_->clear();
  // Said once per process, the first time any individual falls back.
  static std::once_flag once;
  // The flag is a function-local static, so every EvolveScreen in the process shares it; later
  // fallbacks, even from another screen, print nothing.
  std::call_once(once, [] {
    const auto& dev = probed_device();
    // Without a device there is no memory or head size to blame: the device
    // probe and the banner have already said that there is no GPU.
    if (!dev) return;
    // Shifting by 20 turns bytes into whole MiB and drops the remainder: 3,221,225,472 bytes gives
    // 3072.
    const uint64_t free_mb = device_free_memory() >> 20;
    const uint64_t total_mb = dev->total_memory >> 20;
    print_err(fmt::format(
        "  注意 GPU 训练器不可用（显存 {} MB 可用 / {} MB）——常见原因是显存不足，或该架构的头维度超过内核上限"
        "（dk > {}）；本次进化的适应度在 CPU 上评估。`quorridge gpu` 可查看设备、显存与内核自检\n",
        free_mb, total_mb, kMaxGpuHeadDim));
  });
}

// Clearing fitness_ here keeps the median in ranked limited to this generation. A bar is made only
// when timing is on, and is dropped again unless it reports itself live. Every later use therefore
// checks bar_ first.
void EvolveScreen::generation_started(uint64_t g, size_t count) {
  generation_ = g;
  generation_start_ = monotonic_now();
  fitness_.clear();
  bar_.reset();
  if (!extras_.times) return;
  bar_.emplace(count);
  if (!bar_->live()) bar_.reset();
}

// A genome without fitness is stored as NaN so the list stays one entry per individual; ranked
// leaves the NaNs out of the median. The bar gets index + 1 because index is zero-based: index 0
// of 8 shows 1 of 8.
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

// While a bar is live the line goes through it so it does not break the bar's line. Otherwise it
// is printed plainly. In both cases it wraps at column 13, past the key-value label.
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

// Two verdicts share the same suggestion. The first compares the best value with the generation's
// median; the other compares it with the untrained model's loss. For example, best 2.10 and median
// 2.12 with floor 0.03 differ by 0.02, which is inside the noise.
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

// After a line goes through the bar, the bar is discarded. The rest of the generation's output is
// then printed plainly until generation_started makes a new bar.
void EvolveScreen::stage_line(const std::string& line) {
  if (bar_) {
    bar_->line(line);
    bar_.reset();
  } else {
    print_line(line + "\n");
  }
}

// The time is measured from generation_start_, so it covers only this generation; elapsed is
// measured from run_start_. The median uses only finite fitness values. For {2.0, NaN, 1.0, 3.0,
// 1.5} the sorted finite values are {1.0, 1.5, 2.0, 3.0}, and n = 4 gives 0.5 × (1.5 + 2.0) =
// 1.75. With no finite value the median is NaN.
void EvolveScreen::ranked(const GenerationRecord& record) {
  const double seconds = seconds_since(generation_start_);
  std::string line = generation_line(record);
  if (extras_.times) line += "  " + dim(format_duration(static_cast<float>(seconds)));
  // On a narrow terminal a long tree wraps under the best value's column.
  stage_line(fit_terminal(line, kGenerationIndent));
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

// Prints only when weights were kept and they belong to a genome other than the best-scored one. A
// missing fitness prints as NaN.
void print_champion_note(const EvolveResult& result) {
  if (!result.champion || result.champion->genome.id == result.best.id) return;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Genome& kept = result.champion->genome;
  print_line(fmt::format(
      "  注意：评分最高的是 genome {}（适应度 {}），但保留下来的权重属于 genome {}（适应度 {}）；检查点跟随保留的权重\n",
      result.best.id, fixed(result.best.fitness.value_or(nan), 4), kept.id, fixed(kept.fitness.value_or(nan), 4)));
}

namespace {

// Non-finite bests sort as infinity so they go last. NaN compared directly would not give the
// strict ordering that sorting needs.
float history_key(const GenerationRecord& r) {
  return std::isfinite(r.best) ? r.best : std::numeric_limits<float>::infinity();
}

// The best generations (at most five, by fitness) and the champion's rows.
void show_ranking(const EvolveResult& result) {
  section_heading("历代最优（按适应度）");
  std::vector<GenerationRecord> ranked = result.history;
  // The sort is stable, so generations with equal bests keep their history order before the list
  // is cut to five.
  std::stable_sort(ranked.begin(), ranked.end(), [](const GenerationRecord& a, const GenerationRecord& b) {
    return history_key(a) < history_key(b);
  });
  if (ranked.size() > 5) ranked.resize(5);
  for (const auto& r : ranked) print_out(fit_terminal(generation_line(r), kGenerationIndent) + "\n");

  const Genome& best = result.best;
  // The summary's first line is the row; its second, the tree, stays as it is.
  const std::string summary = genome_summary(best);
  // Only the summary's first line is fitted to the terminal; the tree after the newline is
  // appended unchanged.
  const std::size_t tree_at = summary.find('\n');
  print_out(fit_terminal(kv_line("冠军", summary.substr(0, tree_at)), 13) + summary.substr(tree_at) + "\n");
  if (best.mutation) print_out(fit_terminal(kv_line("突变", terminal_text(*best.mutation)), 13) + "\n");
  print_out(kv_line("评估次数", std::to_string(result.evaluations)) + "\n");
}

// The result's summary and files; false when a file could not be written
// (each failure is said with what was not written).
bool report(const EvolveArgs& args, const std::optional<std::string>& out, EvolveResult& result,
            const std::vector<std::string>& saved_paths, JournalFiles* written_files = nullptr) {
  // A stopped result still reports: its best comes from the generations that finished.
  if (result.stopped) {
    print_out(fmt::format("  {} 已按 Q 停止，下面写出的冠军是已完成代数里的最优\n", yellow("中断")));
  }
  show_ranking(result);
  // Generated names are claimed, never overwritten: another run started in
  // the same second may have taken the same name.
  ClaimedFiles claimed;
  // The genome is saved first and on its own, so an architecture file exists even when no weights
  // were kept or the weights fail to save.
  const auto [genome_path, genome_written] = save_genome(args, result.best, to_json_pretty(result.best), claimed);
  if (genome_written && written_files) written_files->genome = genome_path;
  // Without a kept checkpoint there is nothing else to write, and the result depends only on the
  // genome file.
  if (!result.champion) {
    print_out(fmt::format("{} 冠军没有保留权重（仅有架构）\n", yellow("注意")));
    return genome_written;
  }
  const Checkpoint& ck = *result.champion;
  const std::optional<std::string> path = save_champion(args, out, ck, saved_paths, claimed);
  // When the champion cannot be saved, the earlier automatic saves are left in place because the
  // removal loop below is skipped.
  if (!path) return false;
  // One champion file per run: the automatic saves it supersedes go.
  for (const auto& old : saved_paths) {
    if (old != *path) (void)remove_file(old);
  }
  if (written_files) written_files->champion = *path;
  // A missing validation loss becomes NaN and is printed as the word NaN rather than formatted to
  // four places.
  const float val = ck.val_loss.value_or(std::numeric_limits<float>::quiet_NaN());
  print_out(fit_terminal(kv_line("冠军模型", fmt::format("{} {}  (数据集 {} · 词表 {} · val_loss≈{})", green("已保存"),
                                                         *path, terminal_text(ck.dataset), ck.vocab_itos.size(),
                                                         std::isnan(val) ? std::string("NaN")
                                                                         : fmt::format("{:.4f}", val))),
                         13) +
            "\n");
  print_out(fmt::format("\n  下一步：  quorridge chat  --model {}\n            quorridge train --genome {} --data {}\n",
                        *path, genome_path, terminal_text(ck.dataset)));
  // A saved champion with a failed genome file still returns false.
  return genome_written;
}

// ---- the phases of a search ----

// The banner, the device and the settings of the search.
void show_search(const EvolveArgs& args, const ResumeFrom* resume, const DistributedJob* job) {
  // With --cpu the device is never probed.
  const DeviceInfo* device = args.use_gpu && probed_device() ? &*probed_device() : nullptr;
  // Free memory is read at the time of printing, while the total comes from the earlier probe.
  const std::string device_text =
      device ? fmt::format("{} · {}（显存 {} MB 可用 / {} MB）", green("GPU"), device->name,
                           device_free_memory() >> 20, device->total_memory >> 20)
             : yellow("CPU");

  banner_box(fmt::format("Quorridge v{} · 架构进化", kVersion),
             "按验证损失选择结构：递归深度 / 头数 / FFN / tied 共享 / 残差包裹");
  // The note appears only when the GPU was wanted but the probe found no device; the device line
  // then says CPU.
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
  // The hot-key line is shown only when stdin is a terminal, which the keys need.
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

// What the generations left: the result, the automatic champion files and the journal.
struct SearchRun {
  // The result may be an error. The paths and journal are filled in either way, so a failed run
  // can still point to its journal for --resume.
  Result<EvolveResult> result;
  std::vector<std::string> saved_paths;
  std::optional<std::string> journal_path;
  std::optional<EvolveJournal> journal;
};

// Runs the generations with the hot keys, the champion files and the journal.
SearchRun run_search(EvolveSetup& setup, const EvolveArgs& args, const ResumeFrom* resume, MetricsLog* log,
                     DistributedJob* job) {
  // Noise measurement is always on for this screen. Under MPI, scoring goes to the job's scorer,
  // whose notes are printed to standard error with a flush.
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
  // A resumed run reuses the journal's run stamp, so its generated file names continue the earlier
  // run's. A new run takes the current local time.
  EvolveFiles files(args.data, resume ? resume->journal.run_stamp : local_timestamp(), keys, interrupt,
                    {.times = true, .noise_line = true, .log = log});
  // The corpus identity goes into the journal. A resumed run passes the journal path and the files
  // already recorded there.
  files.keep_journal(corpus_identity(setup.corpus), resume ? std::optional(resume->path) : std::nullopt,
                     resume ? resume->journal.files : JournalFiles{});
  files.stop_when_alone(job);
  // The saved paths, journal path and journal are read from files only after run_evolution
  // returns, so they reflect the whole run.
  SearchRun run{run_evolution(setup, files), {}, {}, {}};
  run.saved_paths = files.saved_paths();
  run.journal_path = files.journal_path();
  run.journal = files.last_journal();
  return run;
}


}  // namespace

// Leftover temporaries are swept and the banner is shown before start_search, so the settings are
// on screen even when starting fails with status 1.
int evolve_screen(const EvolveArgs& args, std::optional<std::string> out, const ResumeFrom* resume,
                  std::optional<std::string> log_path, DistributedJob* job) {
  sweep_search_temporaries();
  show_search(args, resume, job);
  auto started = start_search(args, out, resume, log_path);
  if (!started) return 1;
  EvolveSetup& setup = started->setup;
  std::optional<MetricsLog>& log = started->log;
  const MonoTime run_start = monotonic_now();
  SearchRun run = run_search(setup, args, resume, started->record(), job);
  // On failure, a resume hint is printed only if a journal was kept, and it gives the generations
  // already finished.
  if (!run.result) {
    print_err(fmt::format("{} {}\n", red("进化失败"), terminal_text(run.result.error())));
    if (run.journal && run.journal_path)
      print_err(fmt::format("  已完成的 {} 代记在日志里，可接着跑：quorridge evolve --resume {}\n",
                            run.journal->generations_done, *run.journal_path));
    return 1;
  }
  EvolveResult& result = *run.result;
  // The stop is copied before stopped is cleared below. The summary record still shows the early
  // stop, while report skips its Q message.
  const bool stopped_early = result.stopped;  // by Q, a signal, or no helper rank left
  if (job && job->helpers_lost() && result.stopped) {
    // Stopped because no helper rank was left, not by Q.
    print_out(fmt::format("  {} 其余 MPI 进程都已失联，下面写出的冠军是已完成代数里的最优\n", yellow("中断")));
    result.stopped = false;
  }
  print_champion_note(result);
  // A metrics-log write failure is only reported; it does not change the exit status.
  if (log) {
    write_record(*log, EvolveSummaryRecord{.evaluations = result.evaluations,
                                            .best_id = result.best.id,
                                            .best_fitness = result.best.fitness,
                                            .best_val_loss = result.best.val_loss,
                                            .stopped = stopped_early,
                                            .elapsed = static_cast<float>(seconds_since(run_start))});
    if (log->error()) print_err(fmt::format("{} 指标记录写入失败：{}\n", yellow("注意"), terminal_text(*log->error())));
  }
  JournalFiles results;
  // The journal is closed after report so it can record the genome and champion files report
  // actually wrote.
  const bool written = report(args, out, result, run.saved_paths, &results);
  if (run.journal && run.journal_path) close_journal(*run.journal_path, *run.journal, results);
  std::fflush(stdout);
  return written ? 0 : 1;
}

namespace {

// Whether the option is on the command line, as a switch, with a value or "=value".
bool option_given(CommandArgs args, std::string_view name) {
  // This matches "--lr" and "--lr=0.1" but not "--lrx". The size check keeps a[name.size()] in
  // range before the '=' test.
  for (const std::string& a : args)
    if (a == name || (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=')) return true;
  return false;
}

// The checks of the search settings beyond their kinds, in the order their
// messages are reported; `lr_given` is the --lr text of the command line.
Result<void> check_search_options(const EvolveArgs& a, std::string_view lr_given) {
  // The checks run in this order and the first failure is returned, so only one message is
  // reported.
  if (auto heads = check_heads(a.d_model, a.seed_heads, "--seed-heads"); !heads) return heads;
  if (auto seq = check_seq_option(a.seq); !seq) return seq;
  if (a.pop == 0) return err("--pop 至少为 1");
  // For example, --pop 4 --elite 4 is refused: all four places would go to elites, leaving no room
  // for children.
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
  // An unreadable journal ends the command with status 1 before anything else is checked.
  auto journal = read_journal(path);
  if (!journal) {
    print_err(fmt::format("evolve: 日志 {} 不能续跑：{}\n", path, terminal_text(journal.error())));
    return 1;
  }
  const std::filesystem::path journal_file(path);
  // A journal path with no directory is looked up in the current directory.
  const auto busy = names_in_use(journal_file.parent_path().empty() ? "." : journal_file.parent_path().string());
  if (std::find(busy.begin(), busy.end(), journal_file.filename().string()) != busy.end()) {
    print_err(fmt::format("evolve: 日志 {} 的搜索还在另一个进程里运行，不能同时续跑\n", path));
    return 1;
  }
  // Held until the search ends: a second resume started at the same moment
  // finds it taken.
  auto lock = FileLock::take(journal_lock_path(path));
  if (!lock) {
    // An empty error means the lock is held by another process. Holder 0 gives the message without
    // a process number; a nonzero holder is named. A non-empty error is a failure to take the
    // lock.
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
  if (option_given(args, "--budget")) {
    print_err(fmt::format("evolve: --resume 接着跑日志里的搜索，预算取自日志，不能再给 --budget（{}）\n",
                          journal->budget ? "日志中为 " + terminal_text(journal->budget->text) : "日志里的搜索不按预算"));
    return 1;
  }
  // A finished budgeted journal is checked before a finished plain one so that it gets the budget
  // wording. Both list any recorded files and return 0.
  if (journal->finished() && journal->budget) {
    print_out(fmt::format("日志 {} 记录的按预算搜索已跑完（决赛 {} 个种子），没有要续跑的轮次\n", path, kFinalSeeds));
    if (journal->files.champion) print_out(kv_line("冠军模型", *journal->files.champion) + "\n");
    if (journal->files.genome) print_out(kv_line("架构", *journal->files.genome) + "\n");
    return 0;
  }
  if (journal->finished()) {
    print_out(fmt::format("日志 {} 记录的搜索已跑完全部 {} 代，没有要续跑的代数\n", path, journal->args.gens));
    if (journal->files.champion) print_out(kv_line("冠军模型", *journal->files.champion) + "\n");
    if (journal->files.genome) print_out(kv_line("架构", *journal->files.genome) + "\n");
    return 0;
  }
  // The journal is moved into from, and everything below reads it through from. The budget request
  // carries only the journal's text, with seconds and steps left unset.
  const ResumeFrom from{path, std::move(*journal)};
  if (from.journal.budget)
    return budget_screen(from.journal.args, BudgetRequest{from.journal.budget->text, std::nullopt, std::nullopt},
                         option_value(args, "--out"), &from, option_value(args, "--log"), job);
  return evolve_screen(from.journal.args, option_value(args, "--out"), &from, option_value(args, "--log"), job);
}

}  // namespace

// Under --mpi every rank joins before any other option check. Non-leader ranks only score and
// return from serve_as_helper. Both return paths below pass the status through job->finish when a
// job exists.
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
  // Resume is handled before the command line's settings are read, because a resumed run takes its
  // settings from the journal.
  if (auto journal = option_value(args, "--resume")) {
    const int status = resume_search(args, *journal, job.get());
    return job ? job->finish(status) : status;
  }

  const Command& evolve = *find_command("evolve");
  EvolveArgs a;
  // The budget is parsed and its conflicts checked before budget_settings fills in the remaining
  // options. An unparsable text or a conflicting option returns 1.
  read_settings(evolve, args, a);
  std::optional<BudgetRequest> budget;
  if (auto text = option_value(args, "--budget")) {
    auto parsed = parse_budget(*text);
    if (!parsed) {
      print_error_line(parsed.error());
      return 1;
    }
    if (auto conflict = budget_option_conflict(args)) {
      print_error_line(*conflict);
      return 1;
    }
    budget = std::move(*parsed);
    a = budget_settings(args, a);
  }
  // The default dataset is looked up only when --data is absent; a failed lookup ends with status
  // 1.
  if (!option_value(args, "--data")) {
    auto name = default_dataset();
    if (!name) {
      print_error_line(name.error());
      return 1;
    }
    a.data = *name;
  }
  // The raw --lr text, or empty when not given, is passed so the rate check can judge the text as
  // written.
  if (auto bad = check_search_options(a, option_value(args, "--lr").value_or("")); !bad) {
    print_error_line(bad.error());
    return 1;
  }
  const int status = budget ? budget_screen(a, *budget, option_value(args, "--out"), nullptr, option_value(args, "--log"), job.get())
                            : evolve_screen(a, option_value(args, "--out"), nullptr, option_value(args, "--log"), job.get());
  return job ? job->finish(status) : status;
}

}  // namespace q
