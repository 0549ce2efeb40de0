#include "data/samples.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>

#include "core/char_class.h"
#include "data/test_util.h"

namespace q {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::lines;

class ReadSamples : public testing_util::ScratchDir {
 protected:
  // Reads one file of the given content into a reservoir large enough for everything.
  Result<std::vector<std::string>> read(std::string_view content, std::size_t capacity = 100000) {
    const auto p = put("corpus.txt", content);
    SampleReservoir r(capacity);
    if (auto res = read_samples(p, r); !res) return err(res.error());
    return r.kept();
  }
};

TEST(Text, SampleFromObject) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"instruction":" 把它翻译 ","input":"hello world","output":"你好 世界 "})", "把它翻译 hello world 你好 世界"},
      {R"({"instruction":"问","output":"答"})", "问 答"},
      {R"({"output":"只有输出","text":"ignored"})", " 只有输出"},
      {R"({"input":"only input","text":"正文"})", "正文"},
      {R"({"text":"","sentence":"一二三四"})", "一二三四"},
      {R"({"text":5,"sentence":"句子"})", "句子"},
      {R"({"instruction":1,"output":null,"sentence":"s"})", "s"},
      {R"({"title":"x"})", std::nullopt},
      {R"(["text"])", std::nullopt},
      {R"({"text":"a"} trailing)", std::nullopt},
      {R"({"text":"a","text":"b"})", std::nullopt},
      {R"({"text":"esc\u0061\n"})", "esca\n"},
      {R"({"text":)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_from_object(c.json), c.want) << c.json;
}

TEST_F(ReadSamples, LineFilesOfJsonAndPlainText) {
  const std::string content =
      "\xEF\xBB\xBF{\"instruction\":\"把它翻译\",\"input\":\"hello world\",\"output\":\"你好 世界\"}\r\n"
      "\n"
      "   \t\n"
      "{\"text\":\"\",\"sentence\":\"一二三四\"}\n"
      "{\"text\":\"一二三\"}\n"
      "{\"text\":\"broken\"\n"
      "[\"not\",\"an\",\"object\"]\n"
      "{\"title\":\"no text field\"}\n"
      "  plain text line \xE3\x80\x80\n"
      "abc\n"
      "{\"text\":\"no final newline\"}";
  auto got = read(content);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(*got, ElementsAre("把它翻译helloworld你好世界", "一二三四", "[\"not\",\"an\",\"object\"]",
                                "plaintextline", "nofinalnewline"));
}

TEST_F(ReadSamples, TheFiveThousandLineRule) {
  const auto two_chars = [](std::size_t) { return std::string("ab"); };
  auto r = read(lines(6000, two_chars));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "前 5000 行里没有一条达到 4 个字符（5000 行是解析成功但被这条长度规则滤掉的）；少于 4 个字符的样本提供不了上下文");
  // Fewer lines than the probe: the end of the file names the same rule.
  r = read(lines(5000, two_chars));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "no samples parsed from JSONL/text：没有一行达到 4 个字符（5000 行是解析成功但被这条长度规则滤掉的）；"
            "少于 4 个字符的样本提供不了上下文");

  r = read(lines(5001, [](std::size_t) { return std::string("{\"title\":\"unknown field\"}"); }));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "前 5000 行里没有任何可识别的样本字段（支持 instruction/input/output、text、sentence，或纯文本行）");

  // One usable line early is enough for any number of unusable ones after it.
  r = read("usable line\n" + lines(9000, two_chars));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(ReadSamples, ErrorsOfLineFiles) {
  auto r = read("good line one\nsecond line\n\xFF\xFE broken\nlater\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("read line 2: "));
  r = read("");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no samples parsed from JSONL/text");
  // A line that never ends is refused once it outgrows the element limit.
  r = read(std::string(MAX_ELEMENT_BYTES + 10, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("read line 0: "));

  SampleReservoir res(10);
  const auto missing = dir_ / "missing.jsonl";
  auto m = read_samples(missing, res);
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error(), StartsWith("open " + missing.string() + ": "));
}

TEST_F(ReadSamples, LongLinesCrossTheReadBuffer) {
  // Lines of 5000 to 20000 bytes, so most of them span two or more 8 KiB reads.
  std::vector<std::string> want;
  std::string content;
  for (int i = 0; i < 20; ++i) {
    std::string text = std::to_string(i) + std::string(5000 + 800 * i, static_cast<char>('a' + i));
    content += (i % 2 ? "{\"text\":\"" + text + "\"}" : text) + (i % 3 ? "\n" : "\r\n");
    want.push_back(text);
  }
  auto got = read(content);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, want);
}

TEST_F(ReadSamples, RecordLinesThatAreNotExactlyOneObject) {
  // Every line looks like a record ("{" ... "}"), which lets whole buffers be
  // parsed in one pass; each line must still count as exactly one JSON value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a":{})", ""},  // unclosed: runs into the next line when parsed in one pass
      {R"({"text":"after unclosed"})", "afterunclosed"},
      {R"({"text":"abcd"}})", ""},
      {R"({"text":"x1234"} {"text":"y1234"})", ""},
      {R"({"text":"abcd"}x})", ""},
      {R"({"text":"tail"} })", ""},
      {R"({"text":"ab","text":"cdef"})", ""},
      {R"({})", ""},
      {"   ", ""},
      {"", ""},
      {"{\"text\":\"  spaced  out  \"}\r", "spacedout"},
      {"\t{\"sentence\":\"句子四个字\"}  ", "句子四个字"},
      {R"({"instruction":"问","input":"","output":"答 案句"})", "问答案句"},
      {R"({"text":"短"})", ""},
      {R"({ "text" : "wxyz" })", "wxyz"},
      {R"({"a":[{"b":{"c":"}"}}]})", ""},
      {R"({"text":"esc\"}{\n"})", "esc\"}{"},
  };
  std::string content;
  std::vector<std::string> want;
  for (int rep = 0; rep < 40; ++rep) {
    for (const auto& [line, sample] : cases) {
      content += line + "\n";
      if (!sample.empty()) want.push_back(sample);
    }
    content += "{\"text\":\"record " + std::to_string(rep) + "\"}\n";
    want.push_back("record" + std::to_string(rep));
  }
  auto got = read(content);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, want);
}

TEST_F(ReadSamples, DialogueArrays) {
  // Turns joined pairwise; a lone string in an array gives nothing; bare strings
  // and objects are records; brackets, commas and escaped quotes inside strings
  // do not cut elements; unparsable elements are dropped.
  const std::string content =
      " \xEF\xBB\xBF\n[\n  [\"你 好\", \"在 吗\", 7, \"在 的\"],\n  [\"单独一句话\"],\n  \"六个字的句子\",\n"
      "  {\"text\": \"对象 记录\"},\n  [\"a],[b\\\"q\", \"c,d\"],\n  [\"坏的\" \"元素\"],\n  [\"短\", \"句\"]\n] trailing";
  auto got = read(content);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_THAT(*got, ElementsAre("你好在吗", "在吗在的", "六个字的句子", "对象记录", "a],[b\"qc,d"));

  auto none = read("[[\"单\"], \"短\", 1, null]");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "no samples parsed from dialogue JSON");
}

TEST_F(ReadSamples, DialogueArraysCutShortOrNotUtf8AreRefusedSayingWhereTheyStopped) {
  const std::string two = "[\"一二三四\", [\"你 好\", \"在 吗\"]";  // two elements, two samples
  const struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"cut between elements", two + ",\n",
       "dialogue JSON 在字节 41 处结束，外层数组没有闭合（文件被截断？）：已读完 2 个元素、2 条样本"},
      {"cut inside a string", two + ", \"五六七",
       "dialogue JSON 在字节 51 处结束，外层数组没有闭合（文件被截断？）：已读完 2 个元素、2 条样本，从字节 41 起的第 3 "
       "个元素没有读完"},
      {"cut inside a nested array", "[[\"abcd\", \"efgh\"",
       "dialogue JSON 在字节 16 处结束，外层数组没有闭合（文件被截断？）：已读完 0 个元素、0 条样本，从字节 1 起的第 1 "
       "个元素没有读完"},
      {"not UTF-8", two + ", \"ab\xFF\xFE" "cd\", \"fine text\"]",
       "dialogue JSON 第 3 个元素（从字节 41 起）不是有效的 UTF-8：之前已读完 2 个元素、2 条样本"},
      {"a lone continuation byte first", "[\"\x80" "abcdef\"]",
       "dialogue JSON 第 1 个元素（从字节 1 起）不是有效的 UTF-8：之前已读完 0 个元素、0 条样本"},
  };
  for (const auto& c : cases) {
    auto r = read(c.content);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // A cut that falls beyond the last read of 8 KiB counts the bytes of every read.
  std::string long_file = "[";
  for (int i = 0; i < 2000; ++i) long_file += fmt::format("{}\"sample {:04}\"", i ? "," : "", i);
  auto r = read(long_file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("dialogue JSON 在字节 {} 处结束，外层数组没有闭合（文件被截断？）：已读完 1999 个元素、"
                                   "1999 条样本，从字节 {} 起的第 2000 个元素没有读完",
                                   long_file.size(), long_file.size() - 13));
  // Closed, the same file reads whole.
  auto whole = read(long_file + "]");
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(whole->size(), 2000u);
}

TEST_F(ReadSamples, DialogueElementsAcrossReadsAndTheElementLimit) {
  std::vector<std::string> want;
  std::string content = "[";
  for (int i = 0; i < 300; ++i) {
    // Escapes land on every offset, including the last byte of a read.
    const std::string turn = fmt::format("t{}{}", i, std::string(static_cast<std::size_t>(i % 97), 'x'));
    content += fmt::format("{}[\"{}\\\\\", \"{}\\\"\"]", i ? "," : "", turn, turn);
    want.push_back(turn + "\\" + turn + "\"");
  }
  content += "]";
  auto got = read(content);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, want);

  auto big = read("[\"" + std::string(MAX_ELEMENT_BYTES + 1, 'x') + "\"]");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "one JSON element exceeds 8 MB — not a dialogue array?");
  // Escapes only, which grow the element one byte at a time.
  std::string escapes = "[\"";
  for (std::size_t i = 0; i < MAX_ELEMENT_BYTES / 2 + 10; ++i) escapes += "\\\\";
  big = read(escapes);
  ASSERT_FALSE(big.has_value());
  EXPECT_THAT(big.error(), HasSubstr("exceeds 8 MB"));
}

// ---- the pieced line reader against a plain reading ----

// What reading a line file gives: the kept samples and how many were offered,
// or the error.
struct Reading {
  std::vector<std::string> kept;
  std::size_t seen = 0;
  std::string error;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  return os << "seen " << r.seen << ", kept " << r.kept.size() << ", error \"" << r.error << "\"";
}

// The line rules applied one line at a time in file order, with the line-length
// limit checked where reads of 8 KiB end: the behaviour the pieced reader must keep.
Reading plain_reading(std::string_view content, std::size_t capacity) {
  Reading out;
  SampleReservoir res(capacity);
  std::size_t index = 0, offered = 0, dropped = 0;
  auto one_line = [&](std::string_view raw) -> bool {
    if (index >= SAMPLE_PROBE_LINES && offered == 0) {
      out.error = dropped == 0
                      ? "前 5000 行里没有任何可识别的样本字段（支持 instruction/input/output、text、sentence，或纯文本行）"
                      : fmt::format("前 5000 行里没有一条达到 4 个字符（{} 行是解析成功但被这条长度规则滤掉的）；少于 4 "
                                    "个字符的样本提供不了上下文",
                                    dropped);
      return false;
    }
    const std::size_t i = index++;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (i == 0 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    if (!simdjson::validate_utf8(raw.data(), raw.size())) {
      out.error = fmt::format("read line {}: invalid UTF-8", i);
      return false;
    }
    const std::string_view t = trim_white_space(raw);
    if (t.empty()) return true;
    std::string text(t);
    if (t.front() == '{') {
      auto s = sample_from_object(t);
      if (!s) return true;
      text = *s;
    }
    const std::string stripped = strip_whitespace(text);
    if (std::count_if(stripped.begin(), stripped.end(), [](char c) { return (c & 0xC0) != 0x80; }) < 4) {
      ++dropped;
    } else {
      ++offered;
      res.offer(stripped);
    }
    return true;
  };
  std::size_t line_start = 0;
  for (std::size_t read_end = 0; read_end < content.size();) {
    read_end = std::min(read_end + 8192, content.size());
    for (std::size_t nl; (nl = content.find('\n', line_start)) != std::string_view::npos && nl < read_end;
         line_start = nl + 1)
      if (!one_line(content.substr(line_start, nl - line_start))) return out;
    if (read_end - line_start > MAX_ELEMENT_BYTES) {
      out.error = fmt::format("read line {}: line longer than 8 MB", index);
      return out;
    }
  }
  if (line_start < content.size() && !one_line(content.substr(line_start))) return out;
  if (offered == 0) {
    out.error = dropped == 0 ? std::string("no samples parsed from JSONL/text")
                             : fmt::format("no samples parsed from JSONL/text：没有一行达到 4 个字符（{} 行是解析成功但被"
                                           "这条长度规则滤掉的）；少于 4 个字符的样本提供不了上下文",
                                           dropped);
    return out;
  }
  out.kept = res.kept();
  out.seen = res.seen();
  return out;
}

// n lines of every kind a line file holds, drawn from a fixed seed.
std::string mixed_lines(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  const std::vector<std::function<std::string(std::size_t)>> kinds = {
      [](std::size_t i) { return fmt::format(R"({{"text": "第{}首 床前明月光，疑是地上霜。"}})", i); },
      [](std::size_t i) { return fmt::format(R"({{"instruction":"翻译 {}","input":"good night","output":"晚安"}})", i); },
      [](std::size_t i) { return fmt::format(R"({{"text":"escaped\n\"{}\"\u0041\u4e00"}})", i); },
      [](std::size_t i) { return fmt::format(R"({{"t\u0065xt":"key escaped {}"}})", i); },
      [](std::size_t) { return std::string(R"({"text":"一二"})"); },                // too short
      [](std::size_t) { return std::string(R"({"text":"a b\u3000c"})"); },         // too short once stripped
      [](std::size_t) { return std::string(R"({"text":"a        b        c"})"); },  // long, but three characters
      // 一, five no-break spaces, 二, two em spaces, 三: three characters
      [](std::size_t) {
        return std::string("{\"text\":\"\xE4\xB8\x80\xC2\xA0\xC2\xA0\xC2\xA0\xC2\xA0\xC2\xA0\xE4\xBA\x8C"
                           "\xE2\x80\x83\xE2\x80\x83\xE4\xB8\x89\"}");
      },
      [](std::size_t) { return std::string(R"({"text":"unclosed")"); },
      [](std::size_t) { return std::string(R"({"a":{})"); },                       // runs into the next line
      [](std::size_t) { return std::string(R"({"text":"abcd"}})"); },
      [](std::size_t) { return std::string(R"({"text":"dup1","text":"dup2"})"); },
      [](std::size_t) { return std::string(R"({"text":"bad \q escape"})"); },
      [](std::size_t) { return std::string(R"({"title":"no text member"})"); },
      [](std::size_t i) { return fmt::format("{{ \"text\" :\"a b c {}\" ,\r\"id\":\"7\" }}\t", i); },
      [](std::size_t) { return std::string("{\"text\":\"raw\ttab\"}"); },  // control character: not JSON
      [](std::size_t) { return std::string(R"({"text":"number after","n":5})"); },
      [](std::size_t) { return std::string("{\"text\":\"ideographic space after\"}\xE3\x80\x80"); },
      [](std::size_t) { return std::string(R"({"text":"garbage after"} x)"); },
      [](std::size_t) {
        std::string many = R"({"text":"seventeen members")";
        for (int k = 0; k < 16; ++k) many += fmt::format(R"(,"k{}":"v")", k);
        return many + "}";
      },
      [](std::size_t) { return std::string(R"(["an","array"])"); },                // plain text
      [](std::size_t) { return "\xEF\xBB\xBF" + std::string(R"({"text":"mark inside"})"); },  // plain text here
      [](std::size_t) { return std::string(); },
      [](std::size_t) { return std::string(" \t "); },
      [](std::size_t i) { return fmt::format("\xE3\x80\x80 plain text line {} \xE3\x80\x80", i); },
      [](std::size_t) { return std::string("ab"); },
      [](std::size_t i) { return fmt::format(R"(  {{ "sentence" : "句子 {}" }}  )", i); },
      [](std::size_t i) {  // long: crosses reads and pieces
        return fmt::format(R"({{"text":"{}{}"}})", i, std::string(9000 + (i % 7) * 1500, 'x'));
      },
  };
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = gen() % kinds.size();
    // The long kind is rarer, so a file spans many pieces without growing large.
    out += (k + 1 == kinds.size() && gen() % 8 != 0) ? kinds[0](i) : kinds[k](i);
    out += gen() % 5 == 0 ? "\r\n" : "\n";
  }
  return out;
}

TEST_F(ReadSamples, PiecedReadingKeepsWhatAPlainReadingKeeps) {
  const std::string bom = "\xEF\xBB\xBF";
  const auto short_lines = [](std::size_t n) { return lines(n, [](std::size_t) { return std::string("ab"); }); };
  const std::string mixed = mixed_lines(3000, 1);
  struct Fixture {
    const char* name;
    std::string content;
  };
  const std::vector<Fixture> fixtures = {
      {"bom, mixed kinds, no final newline", bom + mixed + R"({"text":"the last line"})"},
      {"bom before a record", bom + R"({"text":"first record"})" + "\n" + mixed_lines(200, 2)},
      {"invalid UTF-8 deep in the file", mixed + "fine\xC3\x28 line\n" + mixed_lines(100, 3)},
      {"a line over the limit", mixed_lines(300, 4) + std::string(MAX_ELEMENT_BYTES + 20000, 'y') + "\n" + mixed},
      {"an unfinished last line over the limit", mixed_lines(300, 5) + std::string(MAX_ELEMENT_BYTES + 1, 'z')},
      {"the first sample after 5000 lines", short_lines(5200) + mixed},
      {"no known field within 5000 lines", lines(5100, [](std::size_t) { return std::string(R"({"t":"x"})"); })},
      {"the first sample on line 4999", short_lines(4999) + mixed_lines(50, 6)},
      {"blank lines and CRLF at the end", mixed_lines(500, 7) + "\r\n\n  \r\n"},
  };
  for (const auto& f : fixtures) {
    const auto path = put("corpus.jsonl", f.content);
    for (const std::size_t capacity : {std::size_t{7}, std::size_t{100000}}) {
      const Reading want = plain_reading(f.content, capacity);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{20000}, std::size_t{1} << 20}) {
        for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
          SampleReservoir res(capacity);
          Reading got;
          if (auto r = read_samples(path, res, ReadOptions{piece, threads}); !r) {
            got.error = r.error();
          } else {
            got.kept = res.kept();
            got.seen = res.seen();
          }
          EXPECT_EQ(got, want) << f.name << ", capacity " << capacity << ", pieces of " << piece << ", "
                               << threads << " threads";
        }
      }
    }
  }
}

TEST(Reservoir, KeepsAllInOrderBelowCapacityAndAnEvenSampleAbove) {
  SampleReservoir small(1000);
  for (int i = 0; i < 100; ++i) small.offer(std::to_string(i));
  EXPECT_EQ(small.seen(), 100u);
  ASSERT_EQ(small.kept().size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(small.kept()[i], std::to_string(i));

  // Over 20 runs of 10 out of 1000 the second half of the stream is about as
  // likely to be kept as the first; the same seed gives the same sample.
  SampleReservoir a(10), b(10);
  std::size_t late = 0;
  for (int i = 0; i < 1000; ++i) {
    a.offer(std::to_string(i));
    b.offer(std::to_string(i));
  }
  EXPECT_EQ(a.kept(), b.kept());
  // Looking ahead at the next slot (as the batched reader does) changes nothing.
  SampleReservoir c(10);
  for (int i = 0; i < 1000; ++i) {
    const auto peeked = c.peek_slot();
    EXPECT_EQ(c.peek_slot(), peeked);
    const auto slot = c.admit();
    ASSERT_EQ(slot, peeked);
    if (slot) c.place(*slot, std::to_string(i));
  }
  EXPECT_EQ(c.kept(), a.kept());
  EXPECT_EQ(a.seen(), 1000u);
  ASSERT_EQ(a.kept().size(), 10u);
  for (const auto& s : a.kept()) late += std::stoi(s) >= 500;
  EXPECT_GE(late, 2u);
  EXPECT_LE(late, 8u);
}

TEST_F(ReadSamples, MemoryEstimateFromTheHead) {
  // 100 lines of 99 bytes plus LF.
  EXPECT_EQ(estimate_record_bytes(put("a.jsonl", lines(100, [](std::size_t) { return std::string(99, 'x'); }))),
            100u);
  EXPECT_EQ(estimate_record_bytes(put("tiny.txt", "abc\n")), 32u);
  EXPECT_EQ(estimate_record_bytes(put("empty.txt", "")), 512u);
  EXPECT_EQ(estimate_record_bytes(dir_ / "missing.txt"), 512u);
  // One-line dialogue array with 4 records: "],[" three times, plus one.
  const std::string arr = "[[\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"],[\"b\"],[\"c\"],[\"d\"]]";
  EXPECT_EQ(estimate_record_bytes(put("d.json", arr)), std::max<uint64_t>(32, arr.size() / 4));
  // Array laid out one record per line: LF "[" and LF space "[" counted, the smaller count wins.
  const std::string per_line = "[\n[\"" + std::string(200, 'a') + "\"],\n [\"" + std::string(200, 'b') + "\"]\n]";
  EXPECT_EQ(estimate_record_bytes(put("e.json", per_line)), per_line.size() / 2);
  // Only the first 256 KiB are looked at.
  EXPECT_EQ(estimate_record_bytes(put("big.txt", lines(10000, [](std::size_t) { return std::string(63, 'x'); }))),
            64u);

  EXPECT_EQ(sample_limit(7, 1000, 100, 32), 7u);
  // 100 + 48 + (8*32 + 16) * ceil(100/32) = 1236 bytes a record.
  EXPECT_EQ(sample_limit(0, 2147483648ull, 100, 32), 2147483648ull / 1236);
  EXPECT_EQ(sample_limit(0, 10, 100, 32), 1u);
}

}  // namespace
}  // namespace q
