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
