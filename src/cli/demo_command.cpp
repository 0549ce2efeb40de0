// The built-in demonstration: a short evolution on the synthetic toy corpus
// with fixed settings, no files and no hot keys.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "cli/handlers.h"
#include "evolve/evolve.h"
#include "cli/probed_device.h"
#include "cli/evolve_command.h"
#include "ui/screen.h"

namespace q {

int demo_command(CommandArgs) {
  const EvolveArgs args = demo_args();
  const auto& device = probed_device();
  const std::string device_text = device ? fmt::format("GPU {}", device->name) : std::string("CPU");

  print_out("════ 快速演示（toy 合成语料）════\n");
  print_out(fmt::format("设备    {}\n种群    {} 个体 × {} 代\n宽度    d_model {}\n每体    {} 步\n", device_text, args.pop,
                        args.gens, args.d_model, args.steps));
  std::fflush(stdout);

  auto setup = prepare_evolution(args, run_gpu(args.use_gpu));
  if (!setup) {
    print_err(fmt::format("引擎错误: {}\n", terminal_text(setup.error())));
    return 0;
  }
  // The demo's differences are real: the noise check runs and stays quiet.
  setup->measure_noise = true;
  EvolveScreen screen;
  auto result = run_evolution(*setup, screen);
  if (!result) {
    print_err(fmt::format("进化失败: {}\n", terminal_text(result.error())));
    return 0;
  }
  print_champion_note(*result);
  // The champion's checkpoint is dropped: the demo saves nothing.
  const Genome& best = result->best;
  print_out("\n── 冠军 ──\n");
  print_out(genome_summary(best) + "\n");
  if (best.mutation) print_out(fmt::format("最近一次突变: {}\n", *best.mutation));
  print_out(fmt::format("评估次数: {}\n", result->evaluations));
  std::fflush(stdout);
  return 0;
}

}  // namespace q
