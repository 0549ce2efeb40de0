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
  return MetricsLog(std::move(*f), path.string());
}

void MetricsLog::append(std::string_view line) {
  if (error_) return;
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

// ---- reading ----

namespace {

namespace od = simdjson::ondemand;

// The members of one record line that the plots use.
struct LineFields {
  std::string type;
  std::string command;
  std::optional<uint64_t> step, generation;
  std::optional<float> loss, val_loss, best, mean;
};

// A number member read as a 32-bit float from its own text; null is NaN (a
// non-finite figure is written as null).
simdjson::error_code read_f32(od::value v, std::optional<float>& out) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) {
    out = std::numeric_limits<float>::quiet_NaN();
    return simdjson::SUCCESS;
  }
  if (t != od::json_type::number) return simdjson::INCORRECT_TYPE;
  out = json_number_to_f32(trim_json_token(v.raw_json_token()));
  return out ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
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
  auto e = jsonread::for_each_member(obj, [&](std::string_view key, od::value v) -> simdjson::error_code {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return simdjson::TAPE_ERROR;
    seen.emplace_back(key);
    std::string_view s;
    uint64_t u = 0;
    if (key == "type" || key == "command") {
      if (auto e2 = v.get_string().get(s)) return e2;
      (key == "type" ? f.type : f.command) = std::string(s);
    } else if (key == "step" || key == "generation") {
      if (auto e2 = v.get_uint64().get(u)) return e2;
      (key == "step" ? f.step : f.generation) = u;
    } else if (key == "loss") {
      return read_f32(v, f.loss);
    } else if (key == "val_loss") {
      return read_f32(v, f.val_loss);
    } else if (key == "best") {
      // "best" is a number in generation lines and a flag in validation lines.
      od::json_type t;
      if (auto e2 = v.type().get(t)) return e2;
      if (t == od::json_type::boolean) return v.get_bool().error();
      return read_f32(v, f.best);
    } else if (key == "mean") {
      return read_f32(v, f.mean);
    } else {
      return jsonread::validate_value(v, 2);
    }
    return simdjson::SUCCESS;
  });
  if (e == simdjson::TAPE_ERROR) return err("成员名重复");
  if (e) return err(jsonread::message(e));
  const char* loc = nullptr;
  if (doc.current_location().get(loc) == simdjson::SUCCESS) return err("对象后面还有多余内容");
  if (f.type.empty()) return err("缺少 type");
  return f;
}

Result<void> need(bool ok, std::string_view type, std::string_view members) {
  if (ok) return {};
  return err(fmt::format("{} 记录缺少 {}", type, members));
}

}  // namespace

Result<MetricsSeries> parse_metrics(std::string_view text) {
  MetricsSeries series;
  bool any_run = false;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    const size_t nl = text.find('\n', pos);
    // A last line without its line break is a line the run was killed while
    // writing: everything before it is the record.
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    auto f = parse_line(std::string(line));
    if (!f) return err(fmt::format("第 {} 行：{}", line_no, f.error()));
    Result<void> ok;
    if (f->type == "run") {
      if (f->command != "train" && f->command != "evolve")
        return err(fmt::format("第 {} 行：run 记录的 command 应为 train 或 evolve", line_no));
      series = MetricsSeries{};
      series.command = f->command;
      any_run = true;
      continue;
    } else if (!any_run) {
      return err(fmt::format("第 {} 行：记录前面缺少 run 行", line_no));
    } else if (f->type == "progress") {
      ok = need(f->step && f->loss, "progress", "step / loss");
      if (ok) series.train_loss.push_back({*f->step, *f->loss});
    } else if (f->type == "validation") {
      ok = need(f->step && f->val_loss, "validation", "step / val_loss");
      if (ok) series.val_loss.push_back({*f->step, *f->val_loss});
    } else if (f->type == "generation") {
      ok = need(f->generation && f->best && f->mean, "generation", "generation / best / mean");
      if (ok) series.generations.push_back({*f->generation, *f->best, *f->mean});
    } else {
      continue;  // other lines (samples, individuals, summaries) are not plotted
    }
    if (!ok) return err(fmt::format("第 {} 行：{}", line_no, ok.error()));
    ++series.records;
  }
  if (!any_run) return err("没有任何记录（文件里没有 run 行）");
  if (series.command == "train" && series.train_loss.empty() && series.val_loss.empty())
    return err("最后一次运行还没有可画的点（progress / validation）");
  if (series.command == "evolve" && series.generations.empty())
    return err("最后一次运行还没有可画的点（generation）");
  return series;
}

Result<MetricsSeries> read_metrics(const std::filesystem::path& path) {
  // A record is a few lines per step or individual; anything this large is not one.
  constexpr uint64_t kMaxBytes = uint64_t{1} << 30;
  if (auto st = file_stat(path); st && st->size > kMaxBytes) return err("文件超过 1 GiB，不像是指标记录");
  auto text = read_file(path);
  if (!text) return err(text.error());
  return parse_metrics(*text);
}

}  // namespace q
