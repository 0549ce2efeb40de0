#pragma once
// The parts of an evolve search that both of its kinds share (the
// generational search and the budgeted one): the run's files (champion saves,
// hot keys, the journal), the result files, and the phases around the run.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/evolve_command.h"
#include "cli/evolve_distributed.h"
#include "core/text.h"
#include "evolve/journal.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "store/checkpoint.h"
#include "store/model_store.h"
#include "ui/input.h"
#include "ui/screen.h"

namespace q {

// The file a search locks while it runs from the journal at path.
inline std::string journal_lock_path(std::string_view journal) { return std::string(journal) + ".lock"; }

// The evolve command's run: besides the screen, the champion files (automatic
// whenever the champion changes, manual on S) and the Q key, answered between
// generations.
class EvolveFiles : public EvolveScreen {
 public:
  EvolveFiles(std::string dataset, std::string run_stamp, HotkeyInput& keys, const InterruptCatch& interrupt,
              Extras extras)
      : EvolveScreen(extras),
        keys_(keys), interrupt_(interrupt), dataset_(std::move(dataset)), run_stamp_(std::move(run_stamp)) {}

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
  const CorpusIdentity& corpus() const { return corpus_; }
  const std::string& run_stamp() const { return run_stamp_; }

  void resumable(const ResumePoint& point) override { write_journal(journal_of(point)); }

  // The journal of the run at this point, naming the files it owns.
  EvolveJournal journal_of(const ResumePoint& point) const {
    return journal_at(point, corpus_, run_stamp_, JournalFiles{saved_paths_, claimed_names_, std::nullopt, std::nullopt});
  }

  // Writes the journal: over the run's journal file, or first under a claimed name.
  void write_journal(EvolveJournal journal) {
    last_journal_ = std::move(journal);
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

 protected:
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

  HotkeyInput& keys_;
  const InterruptCatch& interrupt_;
  const DistributedJob* job_ = nullptr;

 private:
  std::string dataset_;
  std::string run_stamp_;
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

// Writes the best genome (its file's text given) under a claimed name.
// The path (the wanted one when nothing was written) and whether it was written.
std::pair<std::string, bool> save_genome(const EvolveArgs& args, const Genome& best, const std::string& genome_text,
                                         ClaimedFiles& claimed);

// Writes the champion checkpoint: to --out, over the run's own file from a
// save during the generations, or under a claimed name. When that fails the
// weights go to the temporary folder rather than being lost, and none is
// returned after saying so.
std::optional<std::string> save_champion(const EvolveArgs& args, const std::optional<std::string>& out,
                                         const Checkpoint& ck, const std::vector<std::string>& saved_paths,
                                         ClaimedFiles& claimed);

// Temporaries of killed runs are swept (those of running ones stay).
void sweep_search_temporaries();

// The start both searches share once their banner is shown: the metrics
// record opened (first, so that one that cannot be opened stops the run
// before anything loads), the corpus loaded (or the journal restored), then
// the champion's folder checked and the record begun with the search's
// settings. Each error is printed here; none is returned then.
struct SearchStart {
  EvolveSetup setup;
  std::optional<MetricsLog> log;
  MetricsLog* record() { return log ? &*log : nullptr; }
};
std::optional<SearchStart> start_search(const EvolveArgs& args, const std::optional<std::string>& out,
                                        const ResumeFrom* resume, const std::optional<std::string>& log_path);

// The journal's last state names the run's result files; a champion file the
// report had to name anew becomes one a resumed run supersedes.
void close_journal(const std::string& journal_path, EvolveJournal journal, const JournalFiles& results);

}  // namespace q
