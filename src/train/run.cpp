// The train run: setup (architecture, corpus, model, device, output path, the
// plan block) and then the step loop of loop.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/version.h"
#include "core/saturating.h"
#include "core/text.h"
#include "data/corpus.h"
#include "data/dataset.h"
#include "engine/model.h"
#include "genome/genome.h"
#include "platform/fs.h"
#include "store/checkpoint.h"
#include "store/model_store.h"
#include "train/backend.h"
#include "train/loop.h"
#include "train/plan.h"
#include "train/train.h"
#include "ui/input.h"
#include "ui/screen.h"
#include "ui/size_text.h"

namespace q {

namespace {

constexpr uint64_t kScanNoticeBytes = 268435456;  // datasets above this get the "扫描" row
// Number of validation samples the corpus loader is asked to hold out.
constexpr size_t kValSamples = 400;
// Upper bounds that keep a mistyped option from asking for an absurd amount of
// memory before the first step: the attention of one window holds W x W scores per
// head, and one step's batch copies b x W token ids.
constexpr uint64_t kMaxWindow = 8192;
// Caps b × W. For example, 16 windows of 32 tokens make 512 tokens.
constexpr uint64_t kMaxBatchTokens = uint64_t{1} << 26;
constexpr uint64_t kMaxGenomeFileBytes = uint64_t{64} << 20;

// "{} B" below 1 KiB, "{:.0} KB" below 1 MiB, else "{:.1} MB".
std::string trim_ascii(std::string_view s) {
  // Returns an empty string when s is all ASCII whitespace; otherwise "  ab \n" gives "ab".
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The whole genome file, refusing files far larger than any genome.
Result<std::string> read_genome_text(const std::string& path) {
  // Reads in 64 KiB chunks until a zero-length read. The size check runs before each append, so
  // the text never exceeds the cap.
  auto f = ReadFile::open(path);
  if (!f) return err(fmt::format("read {}: {}", path, f.error()));
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return err(fmt::format("read {}: {}", path, n.error()));
    if (*n == 0) return text;
    if (text.size() + *n > kMaxGenomeFileBytes)
      return err(fmt::format("read {}: 文件超过 {} MB，不是 genome 文件", path, kMaxGenomeFileBytes >> 20));
    text.append(buf, *n);
  }
}

// "d{d_model}-l{layers}-h{heads}": the seed options for a seed model; for a genome
// or a continued checkpoint the blocks the tree applies and its first head count.
std::string arch_tag(const TrainArgs& args, const Genome& g, bool seed_mode) {
  // A seed model's layer and head counts come from the options. A tree reports its expanded layers
  // and its first head count, or 0 when it has none.
  if (seed_mode) return fmt::format("d{}-l{}-h{}", g.d_model, args.layers, args.heads);
  const auto heads = collect_heads(g.root);
  return fmt::format("d{}-l{}-h{}", g.d_model, expanded_layers(g.root), heads.empty() ? 0 : heads.front());
}

void print_row(std::string_view key, std::string_view value) { print_out(kv_line(key, value) + "\n"); }

}  // namespace

Result<void> run_training(const TrainArgs& args) {
  // A checkpoint wins over a genome file, so exactly one of the three flags is true.
  const bool continuing = args.model.has_value();
  const bool from_genome = !continuing && args.genome.has_value();
  const bool seed_mode = !continuing && !from_genome;

  // Only seed mode checks the options' heads. The other sources rely on validate(genome) below.
  if (seed_mode)
    if (auto r = check_heads(args.d_model, args.heads, "--heads"); !r) return r;

  banner_box(fmt::format("Quorridge v{} · 训练", kVersion),
             continuing ? "从检查点继续训练" : from_genome ? "用 genome 架构从头训练" : "从头训练种子模型");

  // Architecture source.
  Genome genome;
  // Kept as an optional so the loaded model can later be moved out for training.
  std::optional<LoadedCheckpoint> loaded;
  if (continuing) {
    auto ck = load_checkpoint(*args.model);
    if (!ck) return err(ck.error());
    loaded = std::move(*ck);
    genome = loaded->checkpoint.genome;
    print_row("继续自", *args.model);
    print_row("架构", display(genome.root));
    print_row("参数", fmt::format("{} 个  |  词表 {}  |  存档 val_loss {}", param_count(loaded->model),
                                  loaded->checkpoint.vocab_itos.size(),
                                  f32_option_debug(loaded->checkpoint.val_loss)));
  } else if (from_genome) {
    auto text = read_genome_text(*args.genome);
    if (!text) return err(text.error());
    auto g = genome_from_json(*text);
    if (!g) return err(fmt::format("parse {}: {}", *args.genome, g.error()));
    genome = std::move(*g);
    print_row("架构来自", *args.genome);
    print_row("架构", display(genome.root));
  } else {
    genome = seed_genome(1, args.d_model, args.layers, args.heads, default_ffn_width(args.d_model), 0);
  }
  // Runs for all three sources, before any corpus is read.
  if (auto bad = validate(genome)) return err(*bad);

  const uint64_t W = args.seq;
  // Next-token prediction needs at least an input position and a target position.
  if (W < 2) return err(fmt::format("序列长度至少为 2（下一个 token 预测需要两个位置），收到 {}", W));
  if (W > kMaxWindow) return err(fmt::format("序列长度 {} 超过上限 {}", W, kMaxWindow));
  // Batch 0 counts as 1, as in make_plan, and the saturating product keeps a huge batch from
  // wrapping below the cap.
  if (sat_mul(std::max<uint64_t>(args.batch, 1), W) > kMaxBatchTokens)
    return err(fmt::format("--batch {} 过大：每步 {} × {} 个 token 超过上限 {}", args.batch,
                           std::max<uint64_t>(args.batch, 1), W, kMaxBatchTokens));

  // Corpus.
  std::optional<Vocab> reuse;
  // A continued run encodes the corpus with the checkpoint's own vocabulary so token ids keep
  // meaning the same embedding rows.
  if (loaded) reuse = Vocab::from_itos(loaded->checkpoint.vocab_itos);
  Corpus corpus;
  if (args.data == "toy") {
    corpus = synthetic_corpus(W, reuse ? &*reuse : nullptr);
  } else {
    auto dir = resolve_dataset(args.data);
    if (!dir) return err(fmt::format("找不到数据集 '{}'（data/ 下）", args.data));
    // Only prints a notice for large datasets; the loading below is the same either way.
    for (const auto& info : discover_datasets())
      if (info.name == args.data && info.total_bytes > kScanNoticeBytes)
        print_row("扫描", fmt::format("{}（{:.1f} MB）· 在整个语料上取样，大文件需要几十秒…", info.name,
                                      static_cast<double>(info.total_bytes) / 1048576.0));
    CorpusLimits limits;
    limits.max_samples = args.samples;
    limits.val_samples = kValSamples;
    limits.memory_budget = DEFAULT_MEMORY_BUDGET;
    auto c = load_corpus(*dir, W, limits, reuse ? &*reuse : nullptr);
    if (!c) return err(c.error());
    corpus = std::move(*c);
  }
  // Also guarantees a nonzero window count for the coverage divisions below.
  if (corpus.train.empty()) return err("dataset produced no training samples");

  print_row("数据集", corpus.name);
  print_row("样本", corpus.sampled ? fmt::format("共 {} 条，按内存上限 {} 在整个文件上均匀抽样 {} 条",
                                                 group_thousands(corpus.records_seen),
                                                 size_text(corpus.memory_budget),
                                                 group_thousands(corpus.records_kept))
                                   : fmt::format("全部 {} 条", group_thousands(corpus.records_seen)));
  print_out("  " + corpus.source + "\n");
  print_out(stat_row({{"词表", std::to_string(corpus.vocab.size())},
                      {"训练", fmt::format("{} 条", corpus.train.size())},
                      {"验证", fmt::format("{} 条", corpus.val.size())},
                      {"序列", std::to_string(W)}}) +
            "\n");

  // A continued model's embedding size is fixed, so a vocabulary size mismatch ends the run.
  if (loaded && genome.vocab_size != corpus.vocab.size())
    return err(fmt::format("checkpoint vocabulary has {} entries but the dataset encodes {} — cannot continue training",
                           genome.vocab_size, corpus.vocab.size()));

  // A fresh genome takes the corpus's vocabulary size and window length before build_model sizes
  // its tables.
  genome.vocab_size = corpus.vocab.size();
  genome.max_seq = W;

  // Model.
  if (!loaded) {
    // Only fresh models are size-checked here, before any weights are allocated.
    if (uint64_t values = genome_param_values(genome); values > MAX_MODEL_VALUES)
      return err(fmt::format("模型有 {} 个参数，超过上限 {}；请减小 d_model、层数或前馈宽度", group_thousands(values),
                             group_thousands(MAX_MODEL_VALUES)));
  }
  Model model = loaded ? std::move(loaded->model) : build_model(genome, args.seed.value_or(DEFAULT_INIT_SEED));
  const size_t params = param_count(model);

  // Output path.
  const std::string tag = arch_tag(args, genome, seed_mode);
  // A whitespace-only --out does not count as given, although resolve_out still receives the raw
  // value.
  const bool out_given = args.out && !trim_ascii(*args.out).empty();
  const std::string out =
      resolve_out(args.out ? std::optional<std::string_view>(*args.out) : std::nullopt,
                  model_file_name(continuing ? ModelKind::Finetuned : ModelKind::Trained, corpus.name, tag));

  // Device.
  auto device = choose_device(args, std::move(model), corpus);
  // The model has been moved into choose_device and is not used after this point.
  if (!device) return err(device.error());

  // Plan.
  const RunPlan plan = make_plan(args, corpus.train.size(), continuing);
  print_row("模型参数", fmt::format("{} 个", params));
  print_row("设备", device->label);
  print_row("输出", out);
  // Prints the batch option as typed, so 0 shows as 0 while the plan trains with 1.
  print_row("计划", fmt::format("{} 步  |  批大小 {}  |  学习率 {} → {:.5f}（warmup {}）  |  每 {} 步验证", plan.total,
                                args.batch, f32_display(plan.peak), plan.floor, plan.warmup, plan.eval_every));
  const uint64_t windows = corpus.train.size();
  // With defaults on the 9-window toy corpus: 16 × 300 = 4800 windows covered, about 533 passes.
  const uint64_t covered = sat_mul(plan.batch, plan.total);
  const double passes = static_cast<double>(covered) / static_cast<double>(windows);
  print_row("覆盖", fmt::format("{} 样本 ≈ 语料的 {:.2f}%（{:.2f} 遍）", group_thousands(covered),
                                100.0 * static_cast<double>(covered) / static_cast<double>(windows), passes));
  // The full-pass hint appears only when epochs is unset and the run covers under 10% of the
  // corpus.
  if (args.epochs == 0 && 100.0 * static_cast<double>(covered) / static_cast<double>(windows) < 10.0)
    print_out(dim(fmt::format("        默认只跑 {} 步；训完一遍整个语料是 --epochs 1（{} 步），--epochs N 即 N 遍",
                              group_thousands(plan.total), group_thousands(plan.epoch_steps))) +
              "\n");
  // Long runs without periodic saves get a warning that suggests saving every tenth of the run,
  // for example 200 for 2000 steps.
  if (args.save_every == 0 && plan.total >= 2000)
    print_out(dim(fmt::format("        {} 步且未设 --save-every：最优检查点只在结束时写一次，进程被强杀或断电会丢掉整轮结果"
                              "（例如 --save-every {}）",
                              plan.total, plan.total / 10)) +
              "\n");
  HotkeyInput keys = hotkey_input();
  // The hotkey row is shown only when the input can take keys.
  if (keys.usable()) print_row("热键", fmt::format("{} 立即存档   {} 停止并保存", cyan("S"), cyan("Q")));

  // The step loop gets everything set up here, and its result is the run's result.
  LoopSetup setup{args, plan, corpus, genome, *device->backend, keys, out, out_given, tag};
  return run_loop(setup);
}

}  // namespace q
