/*
 * Serializes the three scoring messages and parses them back. A Writer appends fixed 8-byte
 * little-endian fields and length-prefixed texts; a Reader's first failure is sticky and empties
 * its input. Each decoder reads fields in exactly the order its encoder wrote them, including
 * fields written even when unused, then demands that no byte remains, so a short, long or
 * out-of-range message gives the damaged-message error. Genomes pass through JSON parsing and
 * validation in read_genome, while scores and timings travel beside them as raw bit patterns.
 */
#include "evolve/score_messages.h"

#include <bit>
#include <cstring>
#include <utility>

namespace q {

namespace {

// Every number is written as 8 little-endian bytes; a float as its 32-bit pattern.
class Writer {
 public:
  void u64(uint64_t v) {
    // Byte i holds bits 8i to 8i+7, so 258 is written as 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  // The 32 bits widen to a full u64, which lets the Reader refuse any value above 0xffffffff.
  void f32(float v) { u64(std::bit_cast<uint32_t>(v)); }
  void flag(bool v) { u64(v ? 1 : 0); }
  void text(std::string_view s) {
    u64(s.size());
    out_.append(s);
  }
  void opt_f32(const std::optional<float>& v) {
    flag(v.has_value());
    // The value slot is written even when empty (as 0), so an optional float always takes 16 bytes
    // and the reader reads both fields unconditionally.
    f32(v.value_or(0.0f));
  }
  void windows(std::span<const Window> ws) {
    u64(ws.size());
    for (const Window& w : ws) {
      u64(w.size());
      for (TokenId t : w) u64(t);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

constexpr const char* kDamaged = "damaged scoring message";

class Reader {
 public:
  explicit Reader(std::string_view bytes) : in_(bytes) {}

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && in_.empty(); }

  uint64_t u64() {
    // fail() empties the input, so every later read also fails and returns 0; a caller may read a
    // whole record and check ok() once.
    if (in_.size() < 8) return fail();
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return v;
  }
  float f32() {
    const uint64_t v = u64();
    // A pattern wider than 32 bits cannot have come from the Writer's f32.
    if (v > 0xffffffffull) return static_cast<float>(fail());
    return std::bit_cast<float>(static_cast<uint32_t>(v));
  }
  bool flag() {
    const uint64_t v = u64();
    // Any value other than 0 or 1 turns ok() false, though the returned bool is still v == 1.
    if (v > 1) fail();
    return v == 1;
  }
  std::string text() {
    const uint64_t n = u64();
    if (!ok_ || n > in_.size()) return fail(), std::string();
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }
  std::optional<float> opt_f32() {
    const bool present = flag();
    // The value is read even when absent, because the Writer always writes its slot.
    const float v = f32();
    if (!present) return std::nullopt;
    return v;
  }
  // A count of elements that take at least `min_bytes` each: never more than
  // the bytes left can hold, so a damaged count cannot cause a huge allocation.
  uint64_t count(uint64_t min_bytes) {
    const uint64_t n = u64();
    // Dividing rather than multiplying cannot overflow: with 40 bytes left and min_bytes 8, at
    // most 5 elements pass. A refused count returns 0, so the caller's vector stays empty.
    if (!ok_ || n > in_.size() / min_bytes) return fail();
    return n;
  }
  std::vector<Window> windows() {
    // Each window takes at least its own 8-byte size, and each token takes 8 bytes.
    std::vector<Window> ws(count(8));
    for (Window& w : ws) {
      w.resize(count(8));
      for (TokenId& t : w) t = static_cast<TokenId>(u64());
      // A failed inner count resizes to 0, so the windows already read would form a partial list;
      // returning empty leaves the error to the caller's at_end check.
      if (!ok_) return {};
    }
    return ws;
  }

 private:
  uint64_t fail() {
    ok_ = false;
    in_ = {};
    return 0;
  }
  std::string_view in_;
  bool ok_ = true;
};

// A genome from its JSON text, which must be a valid genome.
Result<Genome> read_genome(Reader& r) {
  const std::string json = r.text();
  // This check comes before parsing, so a cut length is reported as damage rather than as a JSON
  // error on an empty text.
  if (!r.ok()) return err(kDamaged);
  auto g = genome_from_json(json);
  if (!g) return err(std::string(kDamaged) + ": " + g.error());
  if (auto bad = validate(*g)) return err(std::string(kDamaged) + ": " + *bad);
  return g;
}

}  // namespace

FitnessRun ScoringSettings::run(GpuAccess gpu) const {
  FitnessRun r;
  r.seed = seed;
  r.steps = steps;
  r.batch = batch;
  r.seq = seq;
  r.lr = lr;
  r.lambda = lambda;
  r.use_gpu = use_gpu;
  r.gpu_only = gpu_only;
  r.compute = compute;
  r.gpu = std::move(gpu);
  // The pools are assigned from this object's members, which the header requires to outlive the
  // run.
  r.train_pool = train_pool;
  r.val_pool = val_pool;
  return r;
}

std::string encode_settings(const FitnessRun& run, float reference) {
  Writer w;
  w.u64(run.seed);
  w.u64(run.steps);
  w.u64(run.batch);
  w.u64(run.seq);
  w.f32(run.lr);
  w.f32(run.lambda);
  w.flag(run.use_gpu);
  w.flag(run.gpu_only);
  w.f32(reference);
  w.flag(run.compute.has_value());
  // flops and the optimizer are written even without compute scoring (as 0), which keeps the
  // layout fixed for decode_settings.
  w.u64(run.compute ? run.compute->flops : 0);
  // Only AdamW is marked 1; every other optimizer encodes as 0 and decodes as Sgd.
  w.u64(run.compute && run.compute->optim == OptimizerKind::AdamW ? 1 : 0);
  w.windows(run.train_pool);
  w.windows(run.val_pool);
  return w.take();
}

Result<ScoringSettings> decode_settings(std::string_view bytes) {
  Reader r(bytes);
  ScoringSettings s;
  s.seed = r.u64();
  s.steps = r.u64();
  s.batch = r.u64();
  s.seq = r.u64();
  s.lr = r.f32();
  s.lambda = r.f32();
  s.use_gpu = r.flag();
  s.gpu_only = r.flag();
  s.reference = r.f32();
  const bool compute = r.flag();
  const uint64_t flops = r.u64();
  const bool adamw = r.flag();
  if (compute) s.compute = ComputeScoring{flops, adamw ? OptimizerKind::AdamW : OptimizerKind::Sgd};
  s.train_pool = r.windows();
  s.val_pool = r.windows();
  // Trailing bytes, or any earlier failure, make at_end false.
  if (!r.at_end()) return err(kDamaged);
  return s;
}

std::string encode_work(std::span<const WorkItem> items) {
  Writer w;
  w.u64(items.size());
  for (const WorkItem& item : items) {
    w.u64(item.index);
    // Scoring sets both scores afresh; an elite's old ones (perhaps NaN) stay home.
    Genome unscored = item.genome;
    unscored.fitness = std::nullopt;
    unscored.val_loss = std::nullopt;
    w.text(to_json(unscored));
  }
  return w.take();
}

Result<std::vector<WorkItem>> decode_work(std::string_view bytes) {
  Reader r(bytes);
  // Each item needs at least 16 bytes: its index and the length of its JSON text.
  std::vector<WorkItem> items(r.count(16));
  for (WorkItem& item : items) {
    item.index = r.u64();
    auto g = read_genome(r);
    if (!g) return err(std::move(g.error()));
    item.genome = std::move(*g);
  }
  if (!r.at_end()) return err(kDamaged);
  return items;
}

std::string encode_results(std::span<const WorkResult> results) {
  Writer w;
  w.u64(results.size());
  for (const WorkResult& res : results) {
    w.u64(res.index);
    // The flag selects the record layout: an error record carries only index, flag and text.
    w.flag(res.error.has_value());
    if (res.error) {
      w.text(*res.error);
      continue;
    }
    // The scores go as bits beside the JSON, which cannot carry NaN or infinities.
    Genome unscored = res.genome;
    unscored.fitness = std::nullopt;
    unscored.val_loss = std::nullopt;
    w.text(to_json(unscored));
    w.opt_f32(res.genome.fitness);
    w.opt_f32(res.genome.val_loss);
    w.flag(res.cpu_fallback);
    // The double's 64 bits go as one u64, so the time comes back bit-exact.
    w.u64(std::bit_cast<uint64_t>(res.seconds));
  }
  return w.take();
}

Result<std::vector<WorkResult>> decode_results(std::string_view bytes) {
  Reader r(bytes);
  // The smallest record, an error with empty text, is 24 bytes: index, flag and text length.
  std::vector<WorkResult> results(r.count(24));
  for (WorkResult& res : results) {
    res.index = r.u64();
    if (r.flag()) {
      res.error = r.text();
      continue;
    }
    auto g = read_genome(r);
    if (!g) return err(std::move(g.error()));
    res.genome = std::move(*g);
    // The scores are set after read_genome, so they replace whatever the parsed genome held.
    res.genome.fitness = r.opt_f32();
    res.genome.val_loss = r.opt_f32();
    res.cpu_fallback = r.flag();
    res.seconds = std::bit_cast<double>(r.u64());
  }
  if (!r.at_end()) return err(kDamaged);
  return results;
}

}  // namespace q
