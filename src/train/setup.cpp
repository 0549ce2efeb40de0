// The stages of the train run before its first step.
#include "train/setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/saturating.h"
#include "core/text.h"
#include "platform/fs.h"
#include "store/genome_file.h"

namespace q {

namespace {

constexpr uint64_t kScanNoticeBytes = 268435456;  // datasets above this are announced before reading
constexpr size_t kValSamples = 400;
// Upper bounds that keep a mistyped option from asking for an absurd amount of
// memory before the first step: the attention of one window holds W x W scores per
// head, and one step's batch copies b x W token ids.
constexpr uint64_t kMaxWindow = 8192;
constexpr uint64_t kMaxBatchTokens = uint64_t{1} << 26;

// The speed the step-time estimate assumes: what the CPU engine reaches on the
// products of a mid-sized model on this class of machine. Runs estimated to take
// longer than kSlowStepSeconds a step are announced before they start.
constexpr double kEstimatedFlopsPerSecond = 20e9;
constexpr double kSlowStepSeconds = 2.0;

// Seconds as "N 秒", "N 分钟" or "N 小时", rounded to the unit.
std::string duration_text(double seconds) {
  if (seconds < 120.0) return fmt::format("{:.0f} 秒", seconds);
  if (seconds < 7200.0) return fmt::format("{:.0f} 分钟", seconds / 60.0);
  return fmt::format("{:.0f} 小时", seconds / 3600.0);
}

}  // namespace

TrainSource train_source(const TrainArgs& args) {
  if (args.model) return TrainSource::Checkpoint;
  if (args.genome) return TrainSource::GenomeFile;
  return TrainSource::Seed;
}

Result<Architecture> load_architecture(const TrainArgs& args) {
  Architecture arch;
  arch.source = train_source(args);
  switch (arch.source) {
    case TrainSource::Checkpoint: {
      auto ck = load_checkpoint(*args.model);
      if (!ck) return err(ck.error());
      arch.loaded = std::move(*ck);
      arch.genome = arch.loaded->checkpoint.genome;
      break;
    }
    case TrainSource::GenomeFile: {
      auto text = read_genome_text(*args.genome);
      if (!text) return err(text.error());
      auto g = genome_from_json(*text);
      if (!g) return err(fmt::format("parse {}: {}", *args.genome, g.error()));
      arch.genome = std::move(*g);
      break;
    }
    case TrainSource::Seed:
      arch.genome = seed_genome(1, args.d_model, args.layers, args.heads, default_ffn_width(args.d_model), 0);
      break;
  }
  return arch;
}

Result<ContinuedCorpus> continued_corpus(const Architecture& arch) {
  const std::string& own = arch.loaded->checkpoint.dataset;
  if (own == "toy" || resolve_dataset(own)) return ContinuedCorpus{own, true};
  auto first = default_dataset();
  if (!first) return err(first.error());
  return ContinuedCorpus{*first, false};
}

Result<void> check_known_share(const Corpus& corpus, const Architecture& arch) {
  if (!arch.loaded) return {};
  const double share = unknown_share(corpus.train);
  if (share <= UNKNOWN_REFUSE_SHARE) return {};
  return err(fmt::format("语料 {} 有 {:.1f}% 的字符不在检查点的词表里（超过 {:.0f}%）：在它上面续训只是在学同一个未知字符，"
                         "损失再低也不说明什么，未开始训练；请用 --data 指定检查点训练时的语料（{}）或相近的语料",
                         corpus.name, share * 100.0, UNKNOWN_REFUSE_SHARE * 100.0, arch.loaded->checkpoint.dataset));
}

Result<void> check_run_shape(const TrainArgs& args, const Genome& genome) {
  if (auto bad = validate(genome)) return err(*bad);
  const uint64_t W = args.seq;
  if (W < MIN_SEQ) return err(fmt::format("序列长度至少为 {}（下一个 token 预测需要两个位置），收到 {}", MIN_SEQ, W));
  if (W > kMaxWindow) return err(fmt::format("序列长度 {} 超过上限 {}", W, kMaxWindow));
  if (sat_mul(std::max<uint64_t>(args.batch, 1), W) > kMaxBatchTokens)
    return err(fmt::format("--batch {} 过大：每步 {} × {} 个 token 超过上限 {}", args.batch,
                           std::max<uint64_t>(args.batch, 1), W, kMaxBatchTokens));
  return {};
}

Result<Corpus> load_training_corpus(const TrainArgs& args, const Architecture& arch,
                                    const std::function<void(const DatasetInfo&)>& on_large_scan) {
  const uint64_t W = args.seq;
  std::optional<Vocab> reuse;
  if (arch.loaded) reuse = Vocab::from_itos(arch.loaded->checkpoint.vocab_itos);
  Corpus corpus;
  if (args.data == "toy") {
    corpus = synthetic_corpus(W, reuse ? &*reuse : nullptr);
  } else {
    auto dir = resolve_dataset(args.data);
    if (!dir) return err(fmt::format("找不到数据集 '{}'（data/ 下）", args.data));
    for (const auto& info : discover_datasets())
      if (info.name == args.data && info.total_bytes > kScanNoticeBytes) on_large_scan(info);
    CorpusLimits limits;
    limits.max_samples = args.samples;
    limits.val_samples = kValSamples;
    limits.memory_budget = DEFAULT_MEMORY_BUDGET;
    // A checkpoint that learnt the space as a character goes on reading
    // spaces: stripped text would never show its space again.
    limits.keep_spaces = args.keep_spaces || (reuse && reuse->id_of(U' ') != UNK_ID);
    auto c = load_corpus(*dir, W, limits, reuse ? &*reuse : nullptr);
    if (!c) return err(c.error());
    corpus = std::move(*c);
  }
  if (corpus.train.empty()) return err("dataset produced no training samples");
  return corpus;
}

Result<Model> build_run_model(const TrainArgs& args, Architecture& arch, const Corpus& corpus) {
  Genome& genome = arch.genome;
  if (arch.loaded && genome.vocab_size != corpus.vocab.size())
    return err(fmt::format("checkpoint vocabulary has {} entries but the dataset encodes {} — cannot continue training",
                           genome.vocab_size, corpus.vocab.size()));

  genome.vocab_size = corpus.vocab.size();
  genome.max_seq = args.seq;

  // A continued checkpoint is refused too when its forward record would not
  // fit: its weights are already in memory, but every step would need the record.
  if (auto too_large = model_size_error(model_cost(genome, args.seq), args.seq)) return err(std::move(*too_large));
  if (arch.loaded) return std::move(arch.loaded->model);
  return build_model(genome, args.seed.value_or(DEFAULT_INIT_SEED));
}

std::optional<std::string> slow_step_note(const TrainArgs& args, const Genome& genome, uint64_t vocab_size,
                                          uint64_t total_steps) {
  Genome sized = genome;
  sized.vocab_size = vocab_size;
  const ModelCost cost = model_cost(sized, args.seq);
  if (model_size_error(cost, args.seq)) return std::nullopt;  // refused when the model is built
  const double flops = static_cast<double>(cost.step_flops(args.seq, args.batch));
  const double seconds = flops / kEstimatedFlopsPerSecond;
  if (seconds < kSlowStepSeconds) return std::nullopt;
  return fmt::format("估计每步约 {}（{:.1f} GFLOP，按每秒约 {:.0f} GFLOP 估算），{} 步约 {}；"
                     "可减小 --seq、--batch 或 genome 里 Recursive 的 depth",
                     duration_text(seconds), flops / 1e9, kEstimatedFlopsPerSecond / 1e9, group_thousands(total_steps),
                     duration_text(seconds * static_cast<double>(total_steps)));
}

Result<std::unique_ptr<StepBackend>> training_backend(const TrainArgs& args, Model model, DeviceChoice& choice) {
  if (choice.gpu) return std::move(choice.gpu);
  if (args.gpu_only) {
    if (auto refused = gpu_only_refusal(choice, [](float loss) {
          return fmt::format("--gpu-only: GPU evaluation produced an unusable loss ({})", f32_display(loss));
        }))
      return err(std::move(*refused));
  }
  return std::make_unique<CpuBackend>(std::move(model), Optimizer{.kind = args.optim});
}

}  // namespace q
