#include "cli/help.h"

#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "core/version.h"
#include "ui/screen.h"

namespace q {

namespace {

struct OptionRow {
  std::string_view option;
  std::string_view description;
};

constexpr OptionRow kTrainRows[] = {
    {"--model FILE", "继续训练该检查点（沿用架构与词表）"},
    {"--genome FILE", "用该 genome 的架构从头训练"},
    {"--data NAME", "data/ 下的数据集（省略则用第一个；quorridge datasets 可查看）"},
    {"--steps N", "优化步数（默认 300；给了 --epochs 时忽略）"},
    {"--epochs N", "跑 N 遍整个训练池（0=关闭，按 --steps 计）"},
    {"--batch N", "每步样本数（默认 16；实测 batch 4 的每样本成本是它的 3 倍）"},
    {"--lr F", "学习率（默认 0.06；继续训练时 0.02）"},
    {"--seq N", "序列长度（默认 32）"},
    {"--d-model/--layers/--heads", "新建种子架构的形状"},
    {"--eval-every N", "每 N 步验证（默认 10）"},
    {"--save-every N", "周期性存档间隔（默认 0=仅存最优）"},
    {"--patience N", "连续 N 次验证无改进则早停（0=关闭）"},
    {"--min-delta F", "算作改进的最小验证损失下降（默认 1e-4）"},
    {"--samples N", "训练样本数上限；0（默认）= 用整个语料，超出内存预算时整文件均匀抽样"},
    {"--keep N", "每个数据集+架构保留的检查点数（默认 1，0=全留）"},
    {"--seed N", "初始化种子（默认固定值：与步数/批大小/学习率无关，便于横向对比）"},
    {"--out FILE", "最优检查点路径（默认按下面的规范命名写入 models/）"},
    {"--no-gpu / --gpu-only", "强制 CPU / 禁止回退，失败即报错"},
};

constexpr OptionRow kEvolveRows[] = {
    {"--pop --gens --elite", "种群大小 / 代数 / 精英数（pop 至少 1，gens 至少 1，elite 必须小于 pop）"},
    {"--steps N", "每个个体训练步数"},
    {"--d-model N", "种子架构宽度（必须能被 --seed-heads 整除）"},
    {"--seed-layers/--seed-heads", "种子架构的层数与头数（默认 2 / 4）"},
    {"--lambda F", "复杂度惩罚系数（默认 0.02）"},
    {"--seed N", "随机种子（决定初始化与采样）"},
    {"--pool-train/--pool-val N", "适应度池 / 验证池的记录数（默认 400 / 40）；验证池越大，冠军排名越不像噪声"},
    {"--out FILE", "冠军模型路径（默认按命名规范写入 models/）"},
    {"--no-gpu / --gpu-only", "同上"},
};

constexpr OptionRow kChatRows[] = {
    {"--model FILE", "检查点路径"},
    {"--prompt TEXT", "初始文本（sample）"},
    {"--tokens N", "最多生成多少 token"},
    {"--temp F", "采样温度，0=贪心（默认 0.8）"},
    {"--top-k N", "top-k 截断（默认 20；0 等同于 1，也就是只留最大项）"},
    {"--ctx N", "上下文位置上限（chat，默认 256）"},
};

// Commands and options that go beyond the sections above, one row each in the
// same layout. Each row names the commands it applies to at the start of its
// description. The section is drawn only when it has rows, at the very end, so
// the sections above stay exactly as they are.
const std::vector<OptionRow>& extension_rows() {
  static const std::vector<OptionRow> rows = {
      {"--mpi", "（evolve）在 mpirun 启动的多个进程间分配个体评分：0 号进程负责搜索与文件，结果与单进程相同"},
      {"--mpi-timeout S", "（evolve --mpi）等待其他进程回复的最短秒数（默认 300）；超时或已退出的进程不再使用"},
  };
  return rows;
}

void option_rows(std::string& out, std::span<const OptionRow> rows) {
  for (const OptionRow& r : rows)
    out += fmt::format("  {}  {}\n", yellow(fmt::format("{:<18}", r.option)), dim(r.description));
}

}  // namespace

std::string help_text() {
  std::string out = banner_box_text(fmt::format("Quorridge v{}", kVersion), "递归自我进化的 Transform 架构 · Tarn 谱系");

  out += section_heading_text("命令");
  for (const Command& c : commands())
    if (!c.usage.empty()) out += fmt::format("  {}  {}\n", cyan(fmt::format("{:<22}", c.usage)), c.summary);

  out += section_heading_text("训练");
  option_rows(out, kTrainRows);
  out += fmt::format("\n  训练中： {} 立即存档一份当前权重，{} 停止训练并同样存档（都不覆盖最优检查点）。\n", cyan("S"),
                     cyan("Q"));

  out += section_heading_text("进化");
  option_rows(out, kEvolveRows);
  out += fmt::format(
      "\n  进化中： {} 立即把当前冠军（架构 + 权重 + 词表）存成 {}，{} 保存并停止；\n"
      "           两者都在每代结束时响应，停止时照常写出冠军与最优 genome。\n",
      cyan("S"), cyan("manual"), cyan("Q"));

  out += section_heading_text("对话 / 采样");
  option_rows(out, kChatRows);
  out += fmt::format("\n  {} {}\n", dim("chat 命令："), dim("/help /clear /info /temp F /topk N /tokens N /ctx N /quit"));

  out += section_heading_text("输出");
  out += "  所有产物都写在 models/ 下（目录不存在会自动创建），文件名自带类别、数据集、架构和时间戳：\n";
  out += "    " + cyan("quorridge-<类别>-<数据集>-<架构>[-stepN]-<YYYYMMDD-HHMMSS>.json") + "\n";
  out += "    类别： " + cyan("trained") + "  从零训练\n";
  const std::string indent(10, ' ');
  out += indent + cyan("finetuned") + "  续训已有检查点\n";
  out += indent + cyan("manual") + "  训练中按 S / Q 存档\n";
  out += indent + cyan("snapshot") + "  --save-every 周期存档\n";
  out += indent + cyan("champion") + "  进化冠军（含权重）\n";
  out += indent + cyan("genome") + "  冠军架构（纯 genome，体积很小）\n";
  out += "\n  " + cyan("trained") + " 与 " + cyan("finetuned") + " 每个数据集+架构只留验证损失最优的那个（" + cyan("--keep") +
         " 可改，0=全留）；\n";
  out += "  手动存档、周期存档、冠军与 genome 都按原样保留，不会被清理。\n";
  out += "\n  时间戳在最末位，所以按名字排序即按时间排序：" + cyan("quorridge models") + " 列出全部，\n";
  out += "  chat / sample / inspect 不指定 --model 时自动载入最新的一个。\n";
  out += "\n  检查点内含架构 + 权重 + 词表，因此采样 / 对话无需再指定 " + dim("--data") + "。\n";
  out += "\n  " + dim("环境变量：") + " " + dim("NO_COLOR=1") + " 可关闭ansi色，" + dim("QUORRIDGE_ASCII=1") +
         " 改用 ASCII 进度条，" + dim("QUORRIDGE_FORCE_TTY=1") + " 强制实时进度条。\n";
  if (!extension_rows().empty()) {
    out += section_heading_text("扩展");
    option_rows(out, extension_rows());
  }
  out += "\n";
  return out;
}

void print_help() { print_out(help_text()); }

int help_command(CommandArgs) {
  print_help();
  return 0;
}

int version_command(CommandArgs) {
  print_out(fmt::format("quorridge {}\n", kVersion));
  return 0;
}

}  // namespace q
