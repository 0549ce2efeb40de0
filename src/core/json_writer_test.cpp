/*
 * Checks JsonWriter's exact output for the compact and pretty layouts of one sample document, for
 * string escaping, for the float spelling with null for non-finite values, and for streaming to a
 * sink and stopping on a sink error. Most cases go through write(), which runs a body on a writer
 * that appends to a fresh string and then finishes it. The float test also compares write_f32_json
 * with f32_json and reads each text back with parse_f32.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/rng.h"
#include "core/text.h"

namespace q {
namespace {

// EXPECT_TRUE does not abort the test, so a failed finish() is recorded and the caller's
// comparison of the text still runs.
std::string write(JsonWriter::Style style, const std::function<void(JsonWriter&)>& body) {
  std::string out;
  JsonWriter w(out, style);
  body(w);
  EXPECT_TRUE(w.finish().has_value());
  return out;
}

// Uses every value kind, nested and empty containers and the opt_ helpers, so this one document
// exercises each comma, indentation and bracket rule of both styles.
void sample_document(JsonWriter& w) {
  w.begin_object();
  w.key("a").uint(1);
  w.key("b").begin_array().sint(-2).boolean(true).null().end_array();
  w.key("c").begin_object().end_object();
  w.key("d").begin_array().end_array();
  w.key("e").begin_object().key("f").string("x").end_object();
  w.key("g").opt_f32(std::nullopt).key("h").opt_uint(7).key("i").opt_string(std::string("s"));
  w.end_object();
}

TEST(JsonWriter, CompactHasNoWhitespace) {
  EXPECT_EQ(write(JsonWriter::Style::Compact, sample_document),
            R"({"a":1,"b":[-2,true,null],"c":{},"d":[],"e":{"f":"x"},"g":null,"h":7,"i":"s"})");
}

TEST(JsonWriter, PrettyPutsEachMemberOnItsOwnLine) {
  EXPECT_EQ(write(JsonWriter::Style::Pretty, sample_document),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    -2,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": \"x\"\n"
            "  },\n"
            "  \"g\": null,\n"
            "  \"h\": 7,\n"
            "  \"i\": \"s\"\n"
            "}");
  // Top-level scalars and empty containers stand alone.
  EXPECT_EQ(write(JsonWriter::Style::Pretty, [](JsonWriter& w) { w.begin_array().end_array(); }), "[]");
  EXPECT_EQ(write(JsonWriter::Style::Pretty, [](JsonWriter& w) { w.uint(5); }), "5");
}

TEST(JsonWriter, EscapesWhatJsonRequires) {
  struct Case { std::string in; const char* want; };
  // DEL (0x7f) is not below 0x20, so it passes through raw. The NUL case is built with an explicit
  // length of 3 so that the embedded zero byte is kept.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"诗→😀", "\"诗→😀\""},
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},  // not UTF-8: replaced, file stays readable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(JsonWriter::Style::Compact, [&](JsonWriter& w) { w.string(c.in); }), c.want) << c.in;
  }
  // Member names are escaped the same way.
  EXPECT_EQ(write(JsonWriter::Style::Compact, [](JsonWriter& w) { w.begin_object().key("a\"b").uint(0).end_object(); }),
            R"({"a\"b":0})");
}

TEST(JsonWriter, FloatsUseTheFileSpellingAndNullWhenNotFinite) {
  EXPECT_EQ(write(JsonWriter::Style::Compact,
                  [](JsonWriter& w) {
                    // 1e-7 takes the exponent form while 123456.0 stays positional, following
                    // f32_json's window of first-digit powers from -6 to 12. Whole numbers get .0,
                    // and -0.0 keeps its sign.
                    const float v[] = {1.0f, 0.1f, 1e-7f, -2.5f, 0.0f, -0.0f, 1.5e20f, 123456.0f,
                                       std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity()};
                    w.f32_array(v);
                  }),
            "[1.0,0.1,1e-7,-2.5,0.0,-0.0,1.5e20,123456.0,null,null]");
  EXPECT_EQ(write(JsonWriter::Style::Compact, [](JsonWriter& w) { w.f32(-std::numeric_limits<float>::infinity()); }),
            "null");
  EXPECT_EQ(write(JsonWriter::Style::Pretty,
                  [](JsonWriter& w) {
                    const float v[] = {2.0f, 0.5f};
                    w.begin_object().key("x").f32_array(v).key("y").f32_array({}).end_object();
                  }),
            "{\n  \"x\": [\n    2.0,\n    0.5\n  ],\n  \"y\": []\n}");
}

TEST(JsonWriter, FastFloatTextMatchesTheSharedSpellingAndRoundTrips) {
  InitRng rng(11);
  char buf[kF32JsonMaxChars];
  // The pairs 1e13/9.999999e12 and 1e-6/9.99e-7 sit on either side of f32_json's switch between
  // positional and exponential form.
  const float edges[] = {std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::denorm_min(), 1e13f, 9.999999e12f, 1e-6f, 9.99e-7f, 100.0f};
  auto check = [&](float v) {
    const std::string text(buf, write_f32_json(buf, v));
    ASSERT_EQ(text, f32_json(v));
    // Comparing bit patterns keeps -0.0 apart from 0.0 and demands an exact round trip.
    ASSERT_EQ(std::bit_cast<uint32_t>(*parse_f32(text)), std::bit_cast<uint32_t>(v)) << text;
  };
  for (float v : edges) {
    check(v);
    check(-v);
  }
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns cover every exponent. NaN and infinity patterns are skipped because
    // write_f32_json takes only finite values.
    const float v = std::bit_cast<float>(rng.next_u32());
    if (std::isfinite(v)) check(v);
  }
}

TEST(JsonWriter, SinkReceivesBufferSizedChunksInOrder) {
  std::vector<float> values(100000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.37f;
  std::string direct;
  {
    JsonWriter w(direct);
    w.begin_object().key("data").f32_array(values).key("s").string(std::string(20000, 'z')).end_object();
    ASSERT_TRUE(w.finish());
  }
  std::string streamed;
  size_t calls = 0;
  JsonWriter w([&](std::string_view bytes) -> Result<void> {
    ++calls;
    // 20002 is the 20000-byte string plus its two quotes, the only piece allowed to exceed the 8
    // KiB buffer.
    EXPECT_LE(bytes.size(), 20002u);  // only the oversized string goes through whole
    streamed.append(bytes);
    return {};
  });
  w.begin_object().key("data").f32_array(values).key("s").string(std::string(20000, 'z')).end_object();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(streamed, direct);
  EXPECT_GT(calls, direct.size() / JsonWriter::kBufferSize);
}

TEST(JsonWriter, SinkErrorStopsTheStreamAndIsReported) {
  size_t calls = 0;
  JsonWriter w([&](std::string_view) -> Result<void> {
    ++calls;
    return err("disk full");
  });
  std::vector<float> values(50000, 1.25f);
  w.f32_array(values);
  auto r = w.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  // The first buffer flush fails, and after that nothing reaches the sink, not even at finish().
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace q
