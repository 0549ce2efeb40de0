#include "train/loop.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "core/text.h"
#include "store/checkpoint.h"
#include "store/model_store.h"
#include "ui/progress.h"
#include "ui/screen.h"

namespace q {

std::string fixed(float v, int decimals, int width) {
  std::string body = std::isnan(v) ? "NaN" : std::isinf(v) ? (v > 0 ? "inf" : "-inf") : fmt::format("{:.{}f}", v, decimals);
  return fmt::format("{:>{}}", body, width);
}

namespace {

std::optional<float> finite_or_none(float v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

}  // namespace

Result<void> run_loop(const LoopSetup& s) {
  const RunPlan& plan = s.plan;
  const auto& itos = s.corpus.vocab.itos();
  const std::string& dataset = s.corpus.name;
  const uint64_t T = plan.total;
  const size_t n_train = s.corpus.train.size();

  ProgressBar bar(T);
  bar.update(0, "准备中");

  size_t cursor = 0;
  float best = std::numeric_limits<float>::infinity();
  uint64_t best_step = 0;
  uint64_t bad = 0;
  std::optional<Model> best_weights;
  std::optional<std::string> current_file;
  bool interrupted = false;

  // Writes the current weights as a "manual" file named for step n.
  auto save_manual = [&](uint64_t n) -> std::optional<std::string> {
    std::string path = sibling_path(s.out, ModelKind::Manual, dataset, s.tag, fmt::format("step{}", n));
    if (!save_checkpoint(path, s.backend.weights(), s.genome, itos, dataset, finite_or_none(best))) return std::nullopt;
    return path;
  };

  for (uint64_t i = 0; i < T; ++i) {
    const uint64_t n = i + 1;
    const HotKey key = poll_hotkey(s.keys);
    if (key == HotKey::Quit) {
      if (auto path = save_manual(n)) {
        bar.line(fmt::format("        {} 已停止并保存当前权重 {}", yellow("中断"), *path));
        current_file = std::move(path);
      } else {
        bar.line(fmt::format("        {} 已停止，但当前权重保存失败（见上）", error_label()));
      }
      interrupted = true;
      break;
    }
    if (key == HotKey::Save) {
      if (auto path = save_manual(n)) bar.line(fmt::format("        {} 手动存档 {}", green("已保存"), *path));
    }

    const std::vector<Window> batch = make_batch(s.corpus.train, cursor, plan.batch);
    const float lr = lr_at(plan, i);
    const float loss = s.backend.step(batch, lr);
    bar.update(n, fmt::format("loss {}  lr {:.5f}", fixed(loss, 4), lr));

    if (!std::isfinite(loss)) {
      bar.line(fmt::format("{} 第 {} 步出现非有限损失（{}），已停止", error_label(), n, f32_display(loss)));
      break;
    }

    if (n % plan.eval_every == 0 || n == T) {
      const float v = s.backend.evaluate(s.corpus.val);
      const float ppl = std::isfinite(v) ? std::exp(v) : std::numeric_limits<float>::quiet_NaN();
      const bool improved = std::isfinite(v) && v < best - s.args.min_delta;
      if (improved) {
        best = v;
        best_step = n;
        bad = 0;
        best_weights = s.backend.weights();
      } else {
        ++bad;
      }
      bar.line(fmt::format("  {} val {}  ppl {}  train {}  lr {:.5f}{}", dim(fmt::format("[{:>5}/{}]", n, T)),
                           fixed(v, 4), fixed(ppl, 2, 7), fixed(loss, 4), lr,
                           improved ? "  " + green("← 最优") : std::string()));
      if (s.args.patience > 0 && bad >= s.args.patience) {
        bar.line(fmt::format("        {} 连续 {} 次验证无改进，提前停止", yellow("早停"), s.args.patience));
        break;
      }
    }

    if (s.args.save_every > 0 && n % s.args.save_every == 0) {
      std::string path = sibling_path(s.out, ModelKind::Snapshot, dataset, s.tag, fmt::format("step{}", n));
      if (save_checkpoint(path, s.backend.weights(), s.genome, itos, dataset, std::nullopt))
        bar.line(fmt::format("        {} {}", dim("周期存档"), path));
    }

    cursor = (cursor + plan.batch % n_train) % n_train;
  }

  if (bar.active()) print_out("\n");

  const bool have_best = std::isfinite(best);
  const Model& final_weights = best_weights ? *best_weights : s.backend.weights();
  if (auto r = save_checkpoint(s.out, final_weights, s.genome, itos, dataset, finite_or_none(best)); !r)
    return err(r.error());

  section_heading(interrupted ? "训练中断" : "训练完成");
  auto row = [](std::string_view k, std::string_view v) { print_out(kv_line(k, v) + "\n"); };
  if (have_best) {
    row("最优 val", fmt::format("{:.4f}（第 {} 步）", best, best_step));
    row("困惑度", fmt::format("{:.2f}", std::exp(best)));
    if (interrupted) row("最优权重", fmt::format("{}（val {:.4f}）", s.out, best));
  } else {
    row("最优 val", "无 —— 中断发生在第一次验证之前");
  }
  if (current_file)
    row("当前权重", *current_file);
  else
    row("输出", s.out);

  std::optional<std::string> kept;
  if (!s.out_given)
    kept = prune_checkpoints(s.out, current_file ? std::optional<std::string_view>(*current_file) : std::nullopt,
                             s.args.keep);
  const std::string& next = current_file ? *current_file : kept ? *kept : s.out;
  print_out(fmt::format("\n  下一步：  quorridge chat --model {0}\n            quorridge train --model {0} --steps 200\n",
                        next));
  return {};
}

}  // namespace q
