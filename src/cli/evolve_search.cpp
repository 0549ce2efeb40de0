/*
 * Writes an evolve search's result files and runs its start. After a run, save_genome and
 * save_champion write the best genome and the champion checkpoint, taking fresh names through a
 * shared ClaimedFiles, and close_journal records those files in the journal's last state.
 * start_search runs the start phases in a fixed order: it opens the metrics record, loads the
 * corpus or restores the journal, then checks the champion's folder and writes the settings
 * record. It prints any error itself and returns none.
 */
#include "cli/evolve_search.h"

#include <algorithm>
#include <filesystem>

#include "cli/log_option.h"
#include "cli/output_check.h"
#include "cli/probed_device.h"
#include "platform/clock.h"

namespace q {

std::pair<std::string, bool> save_genome(const EvolveArgs& args, const Genome& best, const std::string& genome_text,
                                         ClaimedFiles& claimed) {
  std::string genome_path = models_path(model_file_name(ModelKind::Genome, args.data, arch_tag(best)));
  auto w = claimed.write_new(genome_path,
                             [&](const std::string& staged) { return write_file_atomic(staged, genome_text); });
  // On failure the wanted path is still returned, with false, so the caller can name the file that
  // is missing.
  if (!w) {
    print_err(fmt::format("{} 冠军架构（genome）未写出: {}\n", error_label(), terminal_text(w.error())));
    return {genome_path, false};
  }
  print_out(fit_terminal(kv_line("架构", fmt::format("{} {}", green("已保存"), *w)), 13) + "\n");
  return {*w, true};
}

std::optional<std::string> save_champion(const EvolveArgs& args, const std::optional<std::string>& out,
                                         const Checkpoint& ck, const std::vector<std::string>& saved_paths,
                                         ClaimedFiles& claimed) {
  const std::string default_name = model_file_name(ModelKind::Champion, args.data, arch_tag(ck.genome));
  std::string path;
  Result<void> written;
  // The first of these wins: --out, then the last automatic save made during the generations, then
  // a new claimed name. For example, with automatic saves after generations 3 and 7, the
  // generation 7 file is overwritten.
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
    // When the claim fails, its error moves into written and path keeps the wanted name for the
    // message below.
    if (claimed_path) path = *claimed_path;
    else written = err(claimed_path.error());
  }
  if (written) return path;
  print_err(fmt::format("{} 保存冠军模型失败: {}\n", error_label(), terminal_text(written.error())));
  auto rescue = fallback_output_path(path);
  if (rescue) {
    // A failed rescue write replaces rescue with its error, so a single branch below reports both
    // failures.
    if (auto again = write_checkpoint(*rescue, ck); !again) rescue = err(again.error());
  }
  if (rescue)
    print_err(fmt::format("  冠军权重未写出到 {}，已改存到 {}\n", path, *rescue));
  else
    print_err(fmt::format("  冠军权重未写出到 {}，改存到临时文件夹也失败: {}\n", path, terminal_text(rescue.error())));
  // None is returned even after a successful rescue, since the checkpoint is not at the path the
  // run reports.
  return std::nullopt;
}

void close_journal(const std::string& journal_path, EvolveJournal journal, const JournalFiles& results) {
  journal.files.champion = results.champion;
  journal.files.genome = results.genome;
  auto& paths = journal.files.saved_paths;
  // Listing a run champion file in saved_paths lets a resumed run overwrite it. The find keeps a
  // path from being listed twice.
  if (results.champion && is_run_champion_path(*results.champion) &&
      std::find(paths.begin(), paths.end(), *results.champion) == paths.end())
    paths.push_back(*results.champion);
  (void)write_file_atomic(journal_path, journal_json(journal));
  // The resume command is printed only while the search is unfinished. The journal is still
  // written either way.
  if (!journal.finished()) print_out(kv_line("续跑", fmt::format("quorridge evolve --resume {}", journal_path)) + "\n");
}

namespace {

// The corpus and the first population, or the resumed search's state.
Result<EvolveSetup> prepare_search(const EvolveArgs& args, const ResumeFrom* resume) {
  auto setup = prepare_evolution(args, run_gpu(args.use_gpu));
  if (!setup) return err(setup.error());
  // The journal is restored over the freshly prepared setup, so the corpus is loaded first even
  // when resuming.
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
  // This checks the folder where the champion would be written by default, with or without --out.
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

}  // namespace

void sweep_search_temporaries() {
  (void)remove_stale_temporaries("models");
  (void)remove_stale_temporaries(std::filesystem::path(journal_file_path("", "")).parent_path().string());
}

std::optional<SearchStart> start_search(const EvolveArgs& args, const std::optional<std::string>& out,
                                        const ResumeFrom* resume, const std::optional<std::string>& log_path) {
  // The record is opened first, so a bad --log stops the run before the corpus loads.
  auto log = open_search_log(log_path);
  if (!log) {
    print_err(log.error() + "\n");
    return std::nullopt;
  }
  auto setup = prepare_search(args, resume);
  if (!setup) {
    print_err(fmt::format("{} {}\n", error_label(), terminal_text(setup.error())));
    return std::nullopt;
  }
  // The settings record is written only after the folder check passes, so a refused folder leaves
  // the record without a run entry.
  if (auto opened = open_search_outputs(args, out, *log); !opened) {
    print_err(opened.error() + "\n");
    return std::nullopt;
  }
  return SearchStart{std::move(*setup), std::move(*log)};
}

}  // namespace q
