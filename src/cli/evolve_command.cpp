#include "cli/evolve_command.h"

#include <algorithm>
#include <cmath>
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
#include "data/dataset.h"
#include "cli/device.h"
#include "cli/evolve_distributed.h"
#include "cli/output_check.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "store/model_store.h"
#include "store/checkpoint.h"
#include "train/train.h"
#include "ui/input.h"
#include "ui/screen.h"

namespace q {

void print_line(std::string_view text) {
  print_out(text);
  std::fflush(stdout);
}

void EvolveScreen::scored_on_cpu() {
  // Said once per process, the first time any individual falls back.
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& dev = probed_device();
    const uint64_t free_mb = dev ? device_free_memory() >> 20 : 0;
    const uint64_t total_mb = dev ? dev->total_memory >> 20 : 0;
    print_err(fmt::format(
        "  注意 GPU 训练器不可用（显存 {} MB 可用 / {} MB）——常见原因是显存不足，或该架构的头维度超过内核上限"
        "（dk > 2048）；本次进化的适应度在 CPU 上评估。`quorridge gpu` 可查看设备、显存与内核自检\n",
        free_mb, total_mb));
  });
}

void EvolveScreen::ranked(const GenerationRecord& record) { print_line(generation_line(record) + "\n"); }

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

// The evolve command's run: besides the screen, the champion files (automatic
// whenever the champion changes, manual on S) and the Q key, answered between
// generations.
class EvolveFiles final : public EvolveScreen {
 public:
  EvolveFiles(std::string dataset, std::string run_stamp, HotkeyInput& keys, const InterruptCatch& interrupt)
      : dataset_(std::move(dataset)), run_stamp_(std::move(run_stamp)), keys_(keys), interrupt_(interrupt) {}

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
        print_err(fmt::format("  保存失败：{}\n", w.error()));
      } else {
        print_line(fmt::format("  ↳ 已保存冠军权重（第 {} 代）到 {}\n", end.generation, *w));
      }
    }
    return EvolveRequest::Continue;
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
};

float history_key(const GenerationRecord& r) {
  return std::isfinite(r.best) ? r.best : std::numeric_limits<float>::infinity();
}

// The result's summary and files; false when a file could not be written
// (each failure is said with what was not written).
bool report(const EvolveArgs& args, const std::optional<std::string>& out, EvolveResult& result,
            const std::vector<std::string>& saved_paths) {
  if (result.stopped) {
    print_out(fmt::format("  {} 已按 Q 停止，下面写出的冠军是已完成代数里的最优\n", yellow("中断")));
  }

  section_heading("历代最优（按适应度）");
  std::vector<GenerationRecord> ranked = result.history;
  std::stable_sort(ranked.begin(), ranked.end(), [](const GenerationRecord& a, const GenerationRecord& b) {
    return history_key(a) < history_key(b);
  });
  if (ranked.size() > 5) ranked.resize(5);
  for (const auto& r : ranked) print_out(generation_line(r) + "\n");

  const Genome& best = result.best;
  print_out(kv_line("冠军", genome_summary(best)) + "\n");
  if (best.mutation) print_out(kv_line("突变", *best.mutation) + "\n");
  print_out(kv_line("评估次数", std::to_string(result.evaluations)) + "\n");

  // Generated names are claimed, never overwritten: another run started in
  // the same second may have taken the same name.
  ClaimedFiles claimed;
  // The best genome as a small file of its own.
  std::string genome_path = models_path(model_file_name(ModelKind::Genome, args.data, arch_tag(best)));
  bool all_written = true;
  const std::string genome_text = to_json_pretty(best);
  if (auto w = claimed.write_new(genome_path,
                                 [&](const std::string& staged) { return write_file_atomic(staged, genome_text); });
      w) {
    genome_path = *w;
    print_out(kv_line("架构", fmt::format("{} {}", green("已保存"), genome_path)) + "\n");
  } else {
    print_err(fmt::format("{} 冠军架构（genome）未写出: {}\n", error_label(), w.error()));
    all_written = false;
  }

  if (!result.champion) {
    print_out(fmt::format("{} 冠军没有保留权重（仅有架构）\n", yellow("注意")));
    return all_written;
  }
  const Checkpoint& ck = *result.champion;
  const std::string default_name = model_file_name(ModelKind::Champion, args.data, arch_tag(ck.genome));
  std::string path;
  Result<void> written;
  if (out) {
    path = resolve_out(*out, default_name);
    written = write_checkpoint(path, ck);
  } else if (!saved_paths.empty()) {
    // The run's own file from a save during the generations.
    path = saved_paths.back();
    written = write_checkpoint(path, ck);
  } else {
    path = models_path(default_name);
    auto claimed_path =
        claimed.write_new(path, [&](const std::string& staged) { return write_checkpoint(staged, ck); });
    if (claimed_path) path = *claimed_path;
    else written = err(claimed_path.error());
  }
  if (!written) {
    print_err(fmt::format("{} 保存冠军模型失败: {}\n", error_label(), written.error()));
    // The weights go to the temporary folder rather than being lost.
    auto rescue = fallback_output_path(path);
    if (rescue) {
      if (auto again = write_checkpoint(*rescue, ck); !again) rescue = err(again.error());
    }
    if (rescue)
      print_err(fmt::format("  冠军权重未写出到 {}，已改存到 {}\n", path, *rescue));
    else
      print_err(fmt::format("  冠军权重未写出到 {}，改存到临时文件夹也失败: {}\n", path, rescue.error()));
    return false;
  }
  // One champion file per run: the automatic saves it supersedes go.
  for (const auto& old : saved_paths) {
    if (old != path) (void)remove_file(old);
  }
  const float val = ck.val_loss.value_or(std::numeric_limits<float>::quiet_NaN());
  print_out(kv_line("冠军模型", fmt::format("{} {}  (数据集 {} · 词表 {} · val_loss≈{})", green("已保存"), path,
                                            ck.dataset, ck.vocab_itos.size(),
                                            std::isnan(val) ? std::string("NaN") : fmt::format("{:.4f}", val))) +
            "\n");
  print_out(fmt::format("\n  下一步：  quorridge chat  --model {}\n            quorridge train --genome {} --data {}\n",
                        path, genome_path, ck.dataset));
  return all_written;
}

}  // namespace

int evolve_screen(const EvolveArgs& args, std::optional<std::string> out, DistributedJob* job) {
  // Temporaries of killed runs are swept; those of running ones stay.
  (void)remove_stale_temporaries("models");
  // With --cpu the device is never probed.
  const DeviceInfo* device = args.use_gpu && probed_device() ? &*probed_device() : nullptr;
  const std::string device_text =
      device ? fmt::format("{} · {}（显存 {} MB 可用 / {} MB）", green("GPU"), device->name,
                           device_free_memory() >> 20, device->total_memory >> 20)
             : yellow("CPU");

  banner_box(fmt::format("Quorridge v{} · 架构进化", kVersion),
             "按验证损失选择结构：递归深度 / 头数 / FFN / tied 共享 / 残差包裹");
  if (args.use_gpu && !device) {
    print_out(fmt::format("{} 没有可用的 CUDA 设备，本次在 CPU 上进化（`quorridge gpu` 可查看设备）\n", yellow("注意")));
  }
  print_out(kv_line("设备", device_text) + "\n");
  print_out(kv_line("数据集", args.data) + "\n");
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
    print_out(kv_line("热键", fmt::format("{} 立即保存冠军权重   {} 保存并停止（每代结束时响应）", cyan("S"), cyan("Q"))) +
              "\n");
  }
  std::fflush(stdout);

  auto setup = prepare_evolution(args, run_gpu(args.use_gpu));
  if (!setup) {
    print_err(fmt::format("{} {}\n", error_label(), setup.error()));
    return 1;
  }

  // The champion's folder must take a file before any generation runs (and
  // after the corpus loaded, so that a refused corpus leaves nothing behind).
  const std::string probe = resolve_out(out, "champion.json");
  if (auto w = check_output_writable(probe); !w) {
    print_err(fmt::format("{} {}，未开始进化\n", error_label(), w.error()));
    return 1;
  }

  if (job) {
    setup->scorer = &job->scorer([](const std::string& line) {
      print_err(fmt::format("  {} {}\n", yellow("注意"), line));
      std::fflush(stderr);
    });
  }

  std::vector<std::string> saved_paths;
  Result<EvolveResult> result;
  {
    // The terminal is in key mode only while the generations run.
    HotkeyInput keys = hotkey_input();
    // Made after the key reader so that it is released first, and a second
    // Ctrl-C still passes through the reader's terminal restore.
    const InterruptCatch interrupt;
    EvolveFiles files(args.data, local_timestamp(), keys, interrupt);
    files.stop_when_alone(job);
    result = run_evolution(*setup, files);
    saved_paths = files.saved_paths();
  }
  if (!result) {
    print_err(fmt::format("{} {}\n", red("进化失败"), result.error()));
    return 1;
  }
  if (job && job->helpers_lost() && result->stopped) {
    // Stopped because no helper rank was left, not by Q.
    print_out(fmt::format("  {} 其余 MPI 进程都已失联，下面写出的冠军是已完成代数里的最优\n", yellow("中断")));
    result->stopped = false;
  }
  print_champion_note(*result);
  const bool written = report(args, out, *result, saved_paths);
  std::fflush(stdout);
  return written ? 0 : 1;
}

int evolve_command(CommandArgs args) {
  // Under --mpi every rank joins the job first; the helper ranks only score.
  std::unique_ptr<DistributedJob> job;
  if (has_switch(args, "--mpi")) {
    auto joined = join_distributed(args);
    if (!joined) {
      print_err(fmt::format("evolve: {}\n", joined.error()));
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

  EvolveArgs a;
  if (auto data = option_value(args, "--data")) {
    a.data = *data;
  } else {
    auto name = default_dataset();
    if (!name) {
      print_error_line(name.error());
      return 1;
    }
    a.data = *name;
  }
  a.pop = option_usize_or(args, "--pop", a.pop);
  a.gens = option_usize_or(args, "--gens", a.gens);
  a.elite = option_usize_or(args, "--elite", a.elite);
  a.d_model = option_usize_or(args, "--d-model", a.d_model);
  a.steps = option_usize_or(args, "--steps", a.steps);
  a.lr = option_f32_or(args, "--lr", a.lr);
  a.seq = option_usize_or(args, "--seq", a.seq);
  a.seed = option_usize_or(args, "--seed", a.seed);
  a.lambda = option_f32_or(args, "--lambda", a.lambda);
  a.seed_layers = option_usize_or(args, "--seed-layers", a.seed_layers);
  a.seed_heads = option_usize_or(args, "--seed-heads", a.seed_heads);
  a.pool_train = option_usize_or(args, "--pool-train", a.pool_train);
  a.pool_val = option_usize_or(args, "--pool-val", a.pool_val);
  a.batch = 4;
  a.use_gpu = !has_switch(args, "--cpu") && !has_switch(args, "--no-gpu");
  a.gpu_only = has_switch(args, "--gpu-only");

  if (auto heads = check_heads(a.d_model, a.seed_heads, "--seed-heads"); !heads) {
    print_error_line(heads.error());
    return 1;
  }
  if (a.seq < 2) {
    print_error_line(fmt::format("--seq 至少为 2（下一个 token 预测需要两个位置），收到 {}", a.seq));
    return 1;
  }
  if (a.pop == 0) {
    print_error_line("--pop 至少为 1");
    return 1;
  }
  if (a.elite >= a.pop) {
    print_error_line(fmt::format(
        "--elite {} 必须小于 --pop {}：精英占满整个种群就没有子代，后续每一代都在原地重新评估同一批基因组"
        "（想要小种群就一并调低 --elite，例如 --pop 1 --elite 0）",
        a.elite, a.pop));
    return 1;
  }
  if (a.steps == 0) {
    print_error_line("--steps 至少为 1，收到 0");
    return 1;
  }
  if (!std::isfinite(a.lr)) {
    print_error_line(fmt::format("--lr 必须是有限的数，收到 '{}'", option_value(args, "--lr").value_or("")));
    return 1;
  }
  if (a.lr < 0.0f) {
    print_error_line(fmt::format("--lr 不能为负数，收到 '{}'", option_value(args, "--lr").value_or("")));
    return 1;
  }
  if (a.gens == 0) {
    print_error_line("--gens 至少为 1（0 代不会评估任何基因组）");
    return 1;
  }
  const int status = evolve_screen(a, option_value(args, "--out"), job.get());
  return job ? job->finish(status) : status;
}

}  // namespace q
