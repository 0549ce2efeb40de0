#include "data/sample_readers.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <optional>
#include <string>
#include <utility>

#include "core/json_number.h"
#include "data/record_parts.h"

namespace q::sampling {
namespace {

// Counts qualifying samples and hands the kept ones to the reservoir.
struct SampleSink {
  SampleReservoir& reservoir;
  std::size_t offered = 0;

  // False when the text is shorter than the minimum.
  bool offer(const TextParts& t) {
    if (!long_enough(t)) return false;
    ++offered;
    if (const auto slot = reservoir.admit()) reservoir.place(*slot, sample_for(t, reservoir));
    return true;
  }
};

// Offers the samples of one dialogue element (a string, an array of turns, or
// an object record). elem holds the element followed by the parser's padding.
void element_samples(std::string& elem, std::size_t len, JsonScratch& js, SampleSink& sink) {
  namespace od = simdjson::ondemand;
  od::document doc;
  if (js.parser.iterate(simdjson::padded_string_view(elem.data(), len, elem.size())).get(doc) != simdjson::SUCCESS)
    return;
  od::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS) return;
  if (type == od::json_type::string) {
    std::string_view s;
    if (doc.get_string().get(s) != simdjson::SUCCESS || !at_end(doc)) return;
    TextParts t;
    t.add(s);
    sink.offer(t);
  } else if (type == od::json_type::array) {
    od::array arr;
    if (doc.get_array().get(arr) != simdjson::SUCCESS) return;
    js.strings.clear();
    for (auto item_result : arr) {
      od::value item;
      if (std::move(item_result).get(item) != simdjson::SUCCESS) return;
      od::json_type item_type;
      if (item.type().get(item_type) != simdjson::SUCCESS) return;
      if (item_type != od::json_type::string) continue;
      std::string_view s;
      if (item.get_string().get(s) != simdjson::SUCCESS) return;
      js.strings.push_back(s);
    }
    if (!at_end(doc)) return;
    for (std::size_t i = 1; i < js.strings.size(); ++i) {
      TextParts t;
      t.add(js.strings[i - 1]);
      t.add(js.strings[i]);
      sink.offer(t);
    }
  } else if (type == od::json_type::object) {
    od::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return;
    TextParts t;
    if (object_parts(obj, js, t) && at_end(doc)) sink.offer(t);
  }
}

// Cuts the elements of the outermost array out of the stream one by one.
// String, escape and nesting state carry over between reads, so an element may
// be split anywhere by the buffer.
class ArrayCutter {
 public:
  explicit ArrayCutter(SampleReservoir& r) : sink_{r} {}

  // Feeds bytes; false once the outermost array has closed.
  Result<bool> feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = p[i];
      if (!opened_) {
        if (c == '[') opened_ = true;  // everything before it is blanks and the byte-order mark
        continue;
      }
      if (elem_.empty()) elem_start_ = consumed_ + i;
      if (in_string_) {
        if (escaped_) {
          elem_.push_back(c);
          escaped_ = false;
        } else {
          // Copy up to the next quote or backslash in one go.
          const char* stop = p + i;
          while (stop < p + n && *stop != '"' && *stop != '\\') ++stop;
          elem_.append(p + i, stop);
          if (stop == p + n) {
            i = n;
          } else {
            elem_.push_back(*stop);
            if (*stop == '\\') escaped_ = true;
            else in_string_ = false;
            i = static_cast<std::size_t>(stop - p);
          }
        }
        if (elem_.size() > MAX_ELEMENT_BYTES) return too_long();
        continue;
      }
      if (depth_ == 0) {
        if (c == ',') {
          if (auto bad = finish_element()) return err(std::move(*bad));
          continue;
        }
        if (c == ']') {
          if (auto bad = finish_element()) return err(std::move(*bad));
          return false;
        }
        if (elem_.empty() && is_json_blank(c)) continue;
      }
      if (c == '"') in_string_ = true;
      else if (c == '[' || c == '{') ++depth_;
      else if ((c == ']' || c == '}') && depth_ > 0) --depth_;
      elem_.push_back(c);
      if (elem_.size() > MAX_ELEMENT_BYTES) return too_long();
    }
    consumed_ += n;
    return true;
  }

  // The end of the file before the outermost array closed: a cut file, whose
  // samples would silently stop wherever the cut fell.
  Result<void> truncated() const {
    std::string where = fmt::format("已读完 {} 个元素、{} 条样本", elements_, sink_.offered);
    if (!elem_.empty()) where += fmt::format("，从字节 {} 起的第 {} 个元素没有读完", elem_start_, elements_ + 1);
    return err(fmt::format("dialogue JSON 在字节 {} 处结束，外层数组没有闭合（文件被截断？）：{}", consumed_, where));
  }

  // The end of the array.
  Result<void> finish() {
    if (sink_.offered == 0) return err("no samples parsed from dialogue JSON");
    return {};
  }

 private:
  std::unexpected<std::string> too_long() const {
    return err(fmt::format("one JSON element exceeds {} MB — not a dialogue array?", MAX_ELEMENT_BYTES >> 20));
  }

  // Offers the samples of the element just cut out. Text that is not UTF-8
  // stops the file, as in line files: the element cannot be a sample, and
  // skipping it would hide a damaged or mis-encoded corpus.
  std::optional<std::string> finish_element() {
    std::size_t len = elem_.size();
    while (len > 0 && is_json_blank(elem_[len - 1])) --len;
    if (len > 0) {
      if (!simdjson::validate_utf8(elem_.data(), len))
        return fmt::format("dialogue JSON 第 {} 个元素（从字节 {} 起）不是有效的 UTF-8：之前已读完 {} 个元素、{} 条样本",
                           elements_ + 1, elem_start_, elements_, sink_.offered);
      elem_.resize(len);
      elem_.append(simdjson::SIMDJSON_PADDING, '\0');
      element_samples(elem_, len, js_, sink_);
      ++elements_;
    }
    elem_.clear();
    depth_ = 0;
    in_string_ = escaped_ = false;
    return std::nullopt;
  }

  SampleSink sink_;
  JsonScratch js_;
  std::string elem_;
  bool opened_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t depth_ = 0;
  std::size_t consumed_ = 0;    // bytes of the file fed before the current read
  std::size_t elem_start_ = 0;  // file offset of the current element's first byte
  std::size_t elements_ = 0;    // complete elements read
};

}  // namespace

Result<void> read_array_file(ReadFile& file, char* buf, std::size_t have, SampleReservoir& reservoir) {
  ArrayCutter cutter(reservoir);
  for (;;) {
    auto more = cutter.feed(buf, have);
    if (!more) return std::unexpected(more.error());
    if (!*more) return cutter.finish();
    auto n = file.read(buf, kReadChunk);
    if (!n) return err(fmt::format("read: {}", n.error()));
    if (*n == 0) return cutter.truncated();
    have = *n;
  }
}

}  // namespace q::sampling
