/*
 * Turns a dataset directory into a Corpus: it lists the data files, picks a training file and an
 * optional validation file, and reads samples from them through bounded reservoirs sized by
 * sample_limit. Without a validation file it splits validation off the tail of the training
 * samples, then builds or reuses a vocabulary over both sets, cuts every sample into fixed-length
 * windows and caps them. The toy corpus goes through the same vocabulary and windowing steps, and
 * make_batch and shuffle_pool serve the training windows to the runs.
 */
#include "data/corpus.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "data/dataset.h"
#include "data/samples.h"

namespace q {
namespace {

// A text may yield several windows; they are appended in text order, so the windows of one sample
// stay adjacent and sample order is kept.
std::vector<Window> windows_of(const Vocab& vocab, const std::vector<std::string>& texts, std::size_t window_len) {
  std::vector<Window> out;
  for (const auto& t : texts) {
    auto w = encode_windows(vocab, t, window_len);
    std::move(w.begin(), w.end(), std::back_inserter(out));
  }
  return out;
}

// A built vocabulary covers training and validation text alike, so characters seen only in
// validation still get ids; with a reused vocabulary, characters it lacks encode as unknown.
Vocab vocab_for(const std::vector<std::string>& train, const std::vector<std::string>& val, const Vocab* reuse) {
  if (reuse) return *reuse;
  std::vector<std::string> all;
  all.reserve(train.size() + val.size());
  all.insert(all.end(), train.begin(), train.end());
  all.insert(all.end(), val.begin(), val.end());
  return build_vocab(all);
}

// The last component of dir, ignoring trailing separators; empty when there is none.
std::string final_component(const std::filesystem::path& dir) {
  // "data/x/" has an empty filename, so its parent "data/x" gives "x"; a root path is its own
  // parent and gives an empty name, as do "." and "..".
  std::filesystem::path p = dir;
  if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  const std::string name = p.filename().string();
  return (name == "." || name == "..") ? std::string() : name;
}

}  // namespace

Result<Corpus> load_corpus(const std::filesystem::path& dir, std::size_t window_len, const CorpusLimits& limits,
                           const Vocab* reuse) {
  // Checked before any file is read, since with no validation sample wanted a run could never
  // validate.
  if (limits.val_samples == 0) return err("验证集至少需要 1 条样本");
  if (window_len == 0) return err("window length must be positive");
  auto files = list_data_files(dir);
  if (!files) return err(files.error());
  const auto split = choose_split_files(*files);
  if (!split) return err(fmt::format("no data files in {}", dir.string()));

  const std::size_t limit =
      sample_limit(limits.max_samples, limits.memory_budget, estimate_record_bytes(split->train), window_len);
  const bool own_valid = split->valid.has_value();
  // Without a validation file the validation samples come out of this same reservoir, so it holds
  // val_samples extra to keep the training share at limit.
  SampleReservoir train_res(own_valid ? limit : limit + limits.val_samples);
  train_res.keep_spaces = limits.keep_spaces;
  if (auto r = read_samples(split->train, train_res); !r) return err(r.error());
  if (train_res.seen() == 0) return err("parsed 0 samples");
  // The totals are read from the reservoir before take_kept hands over its samples.
  const std::size_t seen = train_res.seen();
  const double space_share = train_res.chars_seen == 0 ? 0.0
                                                       : static_cast<double>(train_res.spaces_seen) /
                                                             static_cast<double>(train_res.chars_seen);
  std::vector<std::string> train = train_res.take_kept();
  const std::size_t kept = train.size();

  std::vector<std::string> val;
  if (own_valid) {
    SampleReservoir val_res(limits.val_samples);
    val_res.keep_spaces = limits.keep_spaces;
    if (auto r = read_samples(*split->valid, val_res); !r) return err(r.error());
    val = val_res.take_kept();
  } else {
    const std::size_t n = train.size();
    // Worked: 25 samples give 2, 5 give 1 (fewer than 10 always give 1), 1000 give 100, 10000 give
    // min(1000, 400) = 400; the cap at n - 1 keeps one training sample, and with n = 1 it leaves v
    // = 0, caught below.
    std::size_t v = n < 10 ? 1 : std::min(n / 10, limits.val_samples);
    v = std::min(v, n - 1);
    // Validation takes the last v samples, moved out before the resize drops them.
    val.assign(std::make_move_iterator(train.end() - static_cast<std::ptrdiff_t>(v)),
               std::make_move_iterator(train.end()));
    train.resize(n - v);
  }
  // Example: 410 kept samples with max_samples 10 lose 41 to validation, then 359 more here.
  if (limits.max_samples != 0 && train.size() > limits.max_samples) train.resize(limits.max_samples);

  Corpus c;
  // Built after the cap, so dropped samples add no characters to the vocabulary.
  c.vocab = vocab_for(train, val, reuse);
  c.train = windows_of(c.vocab, train, window_len);
  c.val = windows_of(c.vocab, val, window_len);
  // A long sample gives several windows, so windows are capped again: training at max_samples,
  // validation at a tenth of it but at least 1 (10 gives 1, 200 gives 20).
  if (limits.max_samples != 0) {
    if (c.train.size() > limits.max_samples) c.train.resize(limits.max_samples);
    const std::size_t val_cap = std::max<std::size_t>(1, limits.max_samples / 10);
    if (c.val.size() > val_cap) c.val.resize(val_cap);
  }
  // A single sample has nothing left to validate on: the run could never
  // measure or keep a best model, so say so before it starts.
  if (c.val.empty())
    return err(fmt::format("验证集为空：{} 只有 {} 条可用样本，全部留作训练；至少需要 2 条样本，"
                           "或在数据集目录里放一个验证文件（文件名含 valid、val 或 test）",
                           dir.string(), kept));
  c.name = final_component(dir);
  c.window_len = window_len;
  c.records_seen = seen;
  c.records_kept = kept;
  c.memory_budget = limits.memory_budget;
  c.sampled = seen > kept;
  c.space_share = space_share;
  c.spaces_kept = limits.keep_spaces;
  // The directory comes from outside the program, so it passes through terminal_text; the counts
  // are those after capping, while records_kept stays the count before the split.
  c.source = fmt::format("{} train / {} val from {}（源文件 {} 条记录，{}；{}）{}", c.train.size(), c.val.size(),
                         terminal_text(dir.string()), seen, c.sampled ? "已按内存上限均匀抽样" : "全部载入",
                         own_valid ? "自带验证集" : "验证集从语料中切分", reuse ? " (reused vocabulary)" : "");
  return c;
}

// Same steps as load_corpus over fixed texts, with no split, caps or sampling; a window length of
// 0 is fatal here because there is no Result to carry the error.
Corpus synthetic_corpus(std::size_t window_len, const Vocab* reuse) {
  static const std::vector<std::string> kTrain = {
      "abcabcabcabcabcabc", "1234123412341234", "hello world hello", "递归递归递归递归",
      "xyxyxyxyxyxyxyxy",   "aaabbbcccdddeee",  "transformer层块递归", "0101010101010101"};
  static const std::vector<std::string> kVal = {"cabcabcabcabc",  "2341234123412", "world hello world", "递归递归层块",
                                                "yxyxyxyxyx",     "00101010101010", "former块递归",      "hello递归hello"};
  if (window_len == 0) fatal("window length must be positive");
  Corpus c;
  c.name = "toy";
  c.vocab = vocab_for(kTrain, kVal, reuse);
  c.train = windows_of(c.vocab, kTrain, window_len);
  c.val = windows_of(c.vocab, kVal, window_len);
  c.source = reuse ? "synthetic periodic patterns (reused vocabulary)" : "synthetic periodic patterns";
  c.window_len = window_len;
  c.records_seen = c.records_kept = kTrain.size() + kVal.size();
  c.memory_budget = DEFAULT_MEMORY_BUDGET;
  c.sampled = false;
  return c;
}

// Each index wraps modulo n, so cursors beyond n and batches longer than the list cycle: with n =
// 10, cursor 3 and k = 24 it picks (3 + 4) % 10 = 7.
std::vector<Window> make_batch(const std::vector<Window>& train, std::size_t cursor, std::size_t batch) {
  if (train.empty()) fatal("make_batch on an empty window list");
  std::vector<Window> out;
  out.reserve(batch);
  const std::size_t n = train.size();
  for (std::size_t k = 0; k < batch; ++k) out.push_back(train[(cursor % n + k % n) % n]);
  return out;
}

void shuffle_pool(std::vector<Window>& pool, InitRng& rng) {
  // The test compares before decrementing, so i runs from n-1 down to 1, and a pool of 0 or 1
  // windows draws nothing and leaves rng untouched.
  for (std::size_t i = pool.size(); i-- > 1;) {
    const auto j = static_cast<std::size_t>(rng.below(static_cast<uint64_t>(i) + 1));
    std::swap(pool[i], pool[j]);
  }
}

// Example: {6, UNK, 7, PAD} and {UNK, 8, PAD, PAD} hold 5 non-padding ids, 2 of them unknown,
// giving 0.4.
double unknown_share(const std::vector<Window>& windows) {
  std::size_t unknown = 0, total = 0;
  for (const Window& w : windows)
    for (TokenId id : w) {
      total += id != PAD_ID;
      unknown += id == UNK_ID;
    }
  return total == 0 ? 0.0 : static_cast<double>(unknown) / static_cast<double>(total);
}

}  // namespace q
