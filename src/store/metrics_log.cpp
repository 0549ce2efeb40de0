#include "store/metrics_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_number.h"
#include "store/json_read.h"

namespace q {

MetricsLine::MetricsLine(MetricsLog& log, std::string_view type) : log_(log), writer_(text_) {
  writer_.begin_object().key("type").string(type);
}

MetricsLine::~MetricsLine() {
  writer_.end_object();
  if (writer_.finish()) {
    text_ += '\n';
    log_.append(text_);
  }
}

Result<MetricsLog> MetricsLog::open(const std::filesystem::path& path) {
  auto f = AppendFile::open(path);
  if (!f) return err(fmt::format("{}: {}", path.string(), f.error()));
  MetricsLog log(std::move(*f), path.string());
  // A file cut within a line (a full disk, a killed run) gets a line break
  // first, so that the new run starts on a line of its own.
  log.fresh_line_ = log.file_.opened_mid_line();
  return log;
}

void MetricsLog::append(std::string_view line) {
  if (error_) return;
  if (fresh_line_) {
    std::string text = "\n";
    text += line;
    if (auto r = file_.append(text); !r) error_ = fmt::format("{}: {}", path_, r.error());
    fresh_line_ = false;
    return;
  }
  if (auto r = file_.append(line); !r) error_ = fmt::format("{}: {}", path_, r.error());
}

// ---- the records ----

void write_record(MetricsLog& log, const TrainRunRecord& r) {
  auto l = log.line("run");
  l.w().key("command").string("train").key("started").string(r.started).key("dataset").string(r.dataset);
  l.w().key("arch").string(r.arch).key("params").uint(r.params).key("device").string(r.device);
  l.w().key("steps").uint(r.steps).key("batch").uint(r.batch).key("seq").uint(r.seq);
  l.w().key("lr").f32(r.lr).key("eval_every").uint(r.eval_every);
}

void write_record(MetricsLog& log, const ProgressRecord& r) {
  auto l = log.line("progress");
  l.w().key("step").uint(r.step).key("total").uint(r.total).key("loss").f32(r.loss).key("lr").f32(r.lr);
  l.w().key("steps_per_s").f32(r.steps_per_s).key("tokens_per_s").f32(r.tokens_per_s).key("elapsed").f32(r.elapsed);
}

void write_record(MetricsLog& log, const ValidationRecord& r) {
  auto l = log.line("validation");
  l.w().key("step").uint(r.step).key("total").uint(r.total).key("val_loss").f32(r.val_loss).key("ppl").f32(r.ppl);
  l.w().key("loss").f32(r.loss).key("lr").f32(r.lr).key("best").boolean(r.best);
  l.w().key("tokens_per_s").f32(r.tokens_per_s).key("elapsed").f32(r.elapsed).key("seconds").f32(r.seconds);
}

void write_record(MetricsLog& log, const SampleRecord& r) {
  auto l = log.line("sample");
  l.w().key("step").uint(r.step).key("prompt").string(r.prompt).key("text").string(r.text);
}

void write_record(MetricsLog& log, const TrainSummaryRecord& r) {
  auto l = log.line("summary");
  l.w().key("steps").uint(r.steps).key("total").uint(r.total).key("best_val_loss").opt_f32(r.best_val_loss);
  l.w().key("best_step").uint(r.best_step).key("interrupted").boolean(r.interrupted);
  l.w().key("elapsed").f32(r.elapsed).key("validation_seconds").f32(r.validation_seconds);
  l.w().key("steps_per_s").f32(r.steps_per_s).key("tokens_per_s").f32(r.tokens_per_s);
  l.w().key("output").string(r.output);
  l.w().key("gflops").opt_f32(r.gflops).key("peak_share").opt_f32(r.peak_share);
}

void write_record(MetricsLog& log, const EvolveRunRecord& r) {
  auto l = log.line("run");
  l.w().key("command").string("evolve").key("started").string(r.started).key("dataset").string(r.dataset);
  l.w().key("pop").uint(r.pop).key("gens").uint(r.gens).key("elite").uint(r.elite);
  l.w().key("steps").uint(r.steps).key("seed").uint(r.seed).key("lr").f32(r.lr);
  l.w().key("lambda").f32(r.lambda).key("pool_train").uint(r.pool_train).key("pool_val").uint(r.pool_val);
}

void write_record(MetricsLog& log, const IndividualRecord& r) {
  auto l = log.line("individual");
  l.w().key("generation").uint(r.generation).key("index").uint(r.index).key("id").uint(r.id);
  l.w().key("parent").opt_uint(r.parent).key("mutation").opt_string(r.mutation);
  l.w().key("tree").string(r.tree).key("params").uint(r.params).key("complexity").f32(r.complexity);
  l.w().key("fitness").opt_f32(r.fitness).key("val_loss").opt_f32(r.val_loss).key("seconds").f32(r.seconds);
}

void write_record(MetricsLog& log, const NoiseRecord& r) {
  auto l = log.line("noise");
  l.w().key("genome").uint(r.genome).key("first").f32(r.first).key("repeat").f32(r.repeat);
  l.w().key("floor").f32(r.floor).key("untrained").f32(r.untrained).key("seconds").f32(r.seconds);
}

void write_record(MetricsLog& log, const GenerationMetrics& r) {
  auto l = log.line("generation");
  l.w().key("generation").uint(r.generation).key("best").f32(r.best).key("mean").f32(r.mean);
  l.w().key("median").f32(r.median).key("best_id").uint(r.best_id).key("tree").string(r.tree);
  l.w().key("seconds").f32(r.seconds).key("elapsed").f32(r.elapsed);
}

void write_record(MetricsLog& log, const EvolveSummaryRecord& r) {
  auto l = log.line("summary");
  l.w().key("evaluations").uint(r.evaluations).key("best_id").uint(r.best_id);
  l.w().key("best_fitness").opt_f32(r.best_fitness).key("best_val_loss").opt_f32(r.best_val_loss);
  l.w().key("stopped").boolean(r.stopped).key("elapsed").f32(r.elapsed);
}

void write_record(MetricsLog& log, const BudgetRecord& r) {
  auto l = log.line("budget");
  l.w().key("text").string(r.text).key("flops").uint(r.flops).key("flops_per_second").uint(r.flops_per_second);
  l.w().key("rung_counts").uint_array(r.rung_counts).key("rung_flops").uint_array(r.rung_flops);
  l.w().key("final_flops").uint(r.final_flops).key("default_step_flops").uint(r.default_step_flops);
  l.w().key("workers").uint(r.workers);
}

void write_record(MetricsLog& log, const RungRecord& r) {
  auto l = log.line("rung");
  l.w().key("rung").uint(r.rung).key("count").uint(r.count).key("flops").uint(r.flops);
  l.w().key("best").f32(r.best).key("median").f32(r.median).key("best_id").uint(r.best_id);
  l.w().key("correlation").opt_f32(r.correlation).key("share").f32(r.share).key("seconds").f32(r.seconds);
}

void write_record(MetricsLog& log, const VerdictRecord& r) {
  auto l = log.line("verdict");
  l.w().key("verdict").string(r.verdict).key("champion_id").uint(r.champion_id).key("champion_tree").string(r.champion_tree);
  l.w().key("champion_genome").string(r.champion_genome);
  l.w().key("champion_step_flops").uint(r.champion_step_flops).key("default_step_flops").uint(r.default_step_flops);
  l.w().key("champion_losses").f32_array(r.champion_losses).key("default_losses").f32_array(r.default_losses);
  l.w().key("mean").f32(r.mean).key("spread").f32(r.spread).key("noise").f32(r.noise);
  l.w().key("correlation").opt_f32(r.correlation).key("final_flops").uint(r.final_flops);
}

// ---- reading ----

namespace {

namespace od = simdjson::ondemand;

// The longest line a record holds is a few hundred bytes (a sample line a few
// thousand); a longer one is not a record, and reading it would only cost memory.
constexpr size_t kMaxLineBytes = size_t{1} << 20;
// Points kept per series while reading: beyond twice this many, every other
// one is dropped and only every second one of the rest is taken, so a record
// of any length is read in bounded memory; the chart has fewer columns and the
// SVG fewer points than this.
constexpr size_t kKeepPoints = 8192;

// The members of one record line that the plots use.
struct LineFields {
  std::string type;
  std::string command;
  std::optional<uint64_t> step, generation;
  std::optional<float> loss, val_loss, best, mean;
};

// Why a member could not be read, in the reader's words.
struct MemberProblem {
  std::string member;
  std::string problem;
};

// The text of a value that is not JSON but looks like a number a program
// meant to write (NaN, Infinity).
bool non_finite_word(std::string_view raw) {
  if (!raw.empty() && (raw.front() == '-' || raw.front() == '+')) raw.remove_prefix(1);
  return raw.starts_with("NaN") || raw.starts_with("nan") || raw.starts_with("Infinity") || raw.starts_with("inf");
}

// A number member read as a 32-bit float from its own text; null is NaN (a
// non-finite figure is written as null).
simdjson::error_code read_f32(od::value v, std::optional<float>& out, std::string& problem, bool flag_too = false) {
  od::json_type t;
  if (auto e = v.type().get(t)) {
    problem = "不是 JSON 的值";
    return e;
  }
  if (t == od::json_type::null) {
    out = std::numeric_limits<float>::quiet_NaN();
    return simdjson::SUCCESS;
  }
  if (t != od::json_type::number) {
    problem = flag_too ? "应为数值、null 或 true / false" : "应为数值或 null";
    return simdjson::INCORRECT_TYPE;
  }
  const std::string_view token = trim_json_token(v.raw_json_token());
  out = json_number_to_f32(token);
  if (out) return simdjson::SUCCESS;
  problem = fmt::format("数值 {} 超出 32 位浮点数的范围", token.substr(0, 40));
  return simdjson::NUMBER_ERROR;
}

Result<LineFields> parse_line(std::string line) {
  if (auto s = jsonread::check_structure(line, 8); !s) return err(s.error());
  const size_t len = jsonread::pad(line);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(line.data(), len, line.size()).get(doc)) return err(jsonread::message(e));
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return err("不是 JSON 对象");
  LineFields f;
  std::vector<std::string> seen;
  MemberProblem why;
  auto e = jsonread::for_each_member(obj, [&](std::string_view key, od::value v) -> simdjson::error_code {
    why.member = std::string(key.substr(0, 40));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      why.problem = "成员名重复";
      return simdjson::TAPE_ERROR;
    }
    seen.emplace_back(key);
    // NaN and Infinity are not JSON; the simdjson error for them says nothing useful.
    if (non_finite_word(v.raw_json_token())) {
      why.problem = fmt::format("{} 不是 JSON 的数值（不是有限数的值应记为 null）",
                                trim_json_token(v.raw_json_token()).substr(0, 12));
      return simdjson::NUMBER_ERROR;
    }
    std::string_view s;
    uint64_t u = 0;
    if (key == "type" || key == "command") {
      if (auto e2 = v.get_string().get(s)) {
        why.problem = "应为字符串";
        return e2;
      }
      (key == "type" ? f.type : f.command) = std::string(s);
    } else if (key == "step" || key == "generation") {
      if (auto e2 = v.get_uint64().get(u)) {
        why.problem = "应为非负整数";
        return e2;
      }
      (key == "step" ? f.step : f.generation) = u;
    } else if (key == "loss") {
      return read_f32(v, f.loss, why.problem);
    } else if (key == "val_loss") {
      return read_f32(v, f.val_loss, why.problem);
    } else if (key == "best") {
      // "best" is a number in generation lines and a flag in validation lines.
      od::json_type t;
      if (auto e2 = v.type().get(t)) return e2;
      if (t == od::json_type::boolean) return v.get_bool().error();
      return read_f32(v, f.best, why.problem, true);
    } else if (key == "mean") {
      return read_f32(v, f.mean, why.problem);
    } else {
      return jsonread::validate_value(v, 2);
    }
    return simdjson::SUCCESS;
  });
  if (e && why.problem == "成员名重复") return err(fmt::format("成员名重复：{}", why.member));
  if (e && !why.problem.empty()) return err(fmt::format("成员 {}：{}", why.member, why.problem));
  if (e) return err(why.member.empty() ? jsonread::message(e) : fmt::format("成员 {}：{}", why.member, jsonread::message(e)));
  const char* loc = nullptr;
  if (doc.current_location().get(loc) == simdjson::SUCCESS) return err("对象后面还有多余内容");
  if (f.type.empty()) return err("缺少 type");
  return f;
}

Result<void> need(bool ok, std::string_view type, std::string_view members) {
  if (ok) return {};
  return err(fmt::format("{} 记录缺少 {}", type, members));
}

// Points of one series, kept in bounded memory: every stride-th point read,
// the stride doubling whenever the kept points reach twice kKeepPoints.
template <class P>
class KeptPoints {
 public:
  void add(const P& p, std::vector<P>& kept) {
    last_ = p;
    last_kept_ = seen_++ % stride_ == 0;
    if (!last_kept_) return;
    kept.push_back(p);
    if (kept.size() >= 2 * kKeepPoints) {
      // Keeps the even places; the newest point, at an odd place, goes.
      size_t out = 0;
      for (size_t i = 0; i < kept.size(); i += 2) kept[out++] = kept[i];
      kept.resize(out);
      stride_ *= 2;
      last_kept_ = false;
    }
  }
  // The last point read belongs to the series whatever the stride.
  void finish(std::vector<P>& kept) {
    if (last_ && !last_kept_) kept.push_back(*last_);
  }
  void reset() { *this = KeptPoints{}; }

 private:
  uint64_t seen_ = 0;
  uint64_t stride_ = 1;
  std::optional<P> last_;
  bool last_kept_ = false;
};

// The record read line by line: each complete line goes to line(), the end of
// the text to finish().
class RecordReader {
 public:
  Result<void> line(std::string_view text) {
    ++line_no_;
    if (line_no_ == 1 && text.starts_with("\xEF\xBB\xBF"))
      return err("第 1 行：文件以字节顺序标记（BOM）开头；指标记录是不带 BOM 的 UTF-8 文本");
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find_first_not_of(" \t") == std::string_view::npos) return {};
    auto f = parse_line(std::string(text));
    if (!f) {
      // A line cut short (a full disk, a killed run) with the next run's first
      // line written right after it, as earlier versions did.
      const size_t glued = text.find("{\"type\":\"run\"", 1);
      if (glued != std::string_view::npos && !pending_) {
        if (auto g = parse_line(std::string(text.substr(glued))); g && g->type == "run") {
          series_.notes.push_back(fmt::format("第 {} 行开头是一行被截断的记录，已跳过那一段", line_no_));
          return take(*g);
        }
      }
      if (pending_) return err(pending_->error);
      pending_ = Pending{line_no_, fmt::format("第 {} 行：{}", line_no_, f.error())};
      return {};
    }
    if (pending_) {
      // A damaged line is forgiven only as the cut end of a run: the next
      // line starts a new one.
      if (f->type != "run") return err(pending_->error);
      series_.notes.push_back(fmt::format("第 {} 行不完整（写入时被截断），已跳过", pending_->line_no));
      pending_.reset();
    }
    return take(*f);
  }

  Result<MetricsSeries> finish() {
    if (pending_) return err(pending_->error);
    train_.finish(series_.train_loss);
    val_.finish(series_.val_loss);
    gens_.finish(series_.generations);
    if (!any_run_) return err("没有任何记录（文件里没有 run 行）");
    if (series_.command == "train" && series_.train_loss.empty() && series_.val_loss.empty())
      return err("最后一次运行还没有可画的点（progress / validation）");
    if (series_.command == "evolve" && series_.generations.empty())
      return err("最后一次运行还没有可画的点（generation）");
    return std::move(series_);
  }

  size_t line_no() const { return line_no_; }

 private:
  struct Pending {
    size_t line_no = 0;
    std::string error;
  };

  Result<void> take(const LineFields& f) {
    Result<void> ok;
    if (f.type == "run") {
      if (f.command != "train" && f.command != "evolve")
        return err(fmt::format("第 {} 行：run 记录的 command 应为 train 或 evolve", line_no_));
      std::vector<std::string> notes = std::move(series_.notes);
      series_ = MetricsSeries{};
      series_.notes = std::move(notes);
      series_.command = f.command;
      train_.reset();
      val_.reset();
      gens_.reset();
      any_run_ = true;
      return {};
    } else if (!any_run_) {
      return err(fmt::format("第 {} 行：记录前面缺少 run 行", line_no_));
    } else if (f.type == "progress") {
      ok = need(f.step && f.loss, "progress", "step / loss");
      if (ok) train_.add({*f.step, *f.loss}, series_.train_loss), ++series_.train_total;
    } else if (f.type == "validation") {
      ok = need(f.step && f.val_loss, "validation", "step / val_loss");
      if (ok) val_.add({*f.step, *f.val_loss}, series_.val_loss), ++series_.val_total;
    } else if (f.type == "generation") {
      ok = need(f.generation && f.best && f.mean, "generation", "generation / best / mean");
      if (ok) gens_.add({*f.generation, *f.best, *f.mean}, series_.generations), ++series_.generation_total;
    } else {
      return {};  // other lines (samples, individuals, summaries) are not plotted
    }
    if (!ok) return err(fmt::format("第 {} 行：{}", line_no_, ok.error()));
    ++series_.records;
    return {};
  }

  MetricsSeries series_;
  KeptPoints<TrainPoint> train_, val_;
  KeptPoints<GenerationPoint> gens_;
  bool any_run_ = false;
  size_t line_no_ = 0;
  std::optional<Pending> pending_;
};

Result<void> too_long(size_t line_no) {
  return err(fmt::format("第 {} 行超过 1 MiB，不像是指标记录", line_no));
}

}  // namespace

Result<MetricsSeries> parse_metrics(std::string_view text) {
  RecordReader reader;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    // A last line without its line break is a line the run was killed while
    // writing: everything before it is the record.
    if (nl == std::string_view::npos) break;
    if (nl - pos > kMaxLineBytes) return err(too_long(reader.line_no() + 1).error());
    if (auto r = reader.line(text.substr(pos, nl - pos)); !r) return err(r.error());
    pos = nl + 1;
  }
  return reader.finish();
}

Result<MetricsSeries> read_metrics(const std::filesystem::path& path) {
  // Read in pieces: memory stays bounded by the longest line allowed and the
  // points kept, whatever the size of the file.
  auto file = ReadFile::open(path);
  if (!file) return err(file.error());
  RecordReader reader;
  std::string line;
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    auto n = file->read(buf.data(), buf.size());
    if (!n) return err(n.error());
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (line.size() + part.size() > kMaxLineBytes) return err(too_long(reader.line_no() + 1).error());
      line.append(part);
      if (nl == std::string_view::npos) break;
      if (auto r = reader.line(line); !r) return err(r.error());
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // What follows the last line break is a line the run was killed while writing.
  return reader.finish();
}

}  // namespace q
