/*
 * Tests the JSON writing and reading of genomes and transform trees. It checks the exact bytes of
 * the compact and pretty forms for a seed genome and round trips through both forms. It covers
 * streaming a genome into an outer JsonWriter and the loose forms the reader accepts: any member
 * order, unknown members, and arrays in place of objects. It also checks float reading from text,
 * error texts with positions, the 128-level nesting limit, and a randomized run of mutated texts.
 * rich_genome supplies the shared input, and each test builds its own data, so the tests need no
 * order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "core/json_writer.h"
#include "core/rng.h"
#include "genome/genome.h"

namespace q {
namespace {

using T = TransformSpec;

// Exact to_json output for seed_genome(1, 64, 2, 4, 192, 100). Members come in a fixed order,
// absent scores and parent are written as null, and the root is a depth-2 untied Recursive around
// a DecoderBlock. max_seq is 64 although no argument gives it.
constexpr const char* kSeedCompact =
    R"({"id":1,"generation":0,"d_model":64,"vocab_size":100,"max_seq":64,"root":{"Recursive":{"depth":2,"tied":false,"body":{"DecoderBlock":{"heads":4,"d_ff":192}}}},"fitness":null,"val_loss":null,"parent_id":null,"mutation":"seed"})";

// The same members as kSeedCompact, with two-space indentation, a space after each colon and no
// trailing newline.
constexpr const char* kSeedPretty = R"({
  "id": 1,
  "generation": 0,
  "d_model": 64,
  "vocab_size": 100,
  "max_seq": 64,
  "root": {
    "Recursive": {
      "depth": 2,
      "tied": false,
      "body": {
        "DecoderBlock": {
          "heads": 4,
          "d_ff": 192
        }
      }
    }
  },
  "fitness": null,
  "val_loss": null,
  "parent_id": null,
  "mutation": "seed"
})";

// Every variant, an empty Seq, and all optional members set.
Genome rich_genome() {
  // seed_genome fills mutation with "seed". The lines below overwrite every other optional member
  // so that none is left absent.
  Genome g = seed_genome(1007, 48, 2, 4, 144, 3000);
  g.generation = 12;
  g.max_seq = 128;
  // Reaches every variant: a Residual around an empty Seq (written as "steps":[]), a Recursive
  // with depth 0 and tied true, and a nested one-step Seq.
  g.root = T::seq({T::identity(), T::attention(4), T::swiglu(96), T::residual(T::seq({})),
                   T::recursive(0, true, T::residual(T::decoder_block(6, 7))), T::seq({T::identity()})});
  g.fitness = 2.3456f;
  g.val_loss = 1e-5f;
  g.parent_id = 1003;
  // Non-ASCII text, quotes and a newline make the round trip test string escaping.
  g.mutation = "换层 \"x\"\n";
  return g;
}

TEST(GenomeJson, SeedExampleBytes) {
  const Genome seed = seed_genome(1, 64, 2, 4, 192, 100);
  EXPECT_EQ(to_json(seed), kSeedCompact);
  EXPECT_EQ(to_json_pretty(seed), kSeedPretty);
}

TEST(GenomeJson, BothFormsRoundTrip) {
  const Genome g = rich_genome();
  // Each form must read back to a genome equal to g, member for member.
  for (const std::string& text : {to_json(g), to_json_pretty(g)}) {
    auto back = genome_from_json(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, g);
  }
  EXPECT_NE(to_json(g).find(R"("fitness":2.3456,"val_loss":0.00001,"parent_id":1003)"), std::string::npos);
  EXPECT_NE(to_json(g).find(R"({"Residual":{"inner":{"Seq":{"steps":[]}}}})"), std::string::npos);
  // Not-finite scores are written as null and read back absent.
  Genome nan = g;
  // NaN and negative infinity both take the not-finite path.
  nan.fitness = std::numeric_limits<float>::quiet_NaN();
  nan.val_loss = -std::numeric_limits<float>::infinity();
  auto back = genome_from_json(to_json(nan));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->fitness || back->val_loss);
}

TEST(GenomeJson, StreamsIntoAWriterAndTreesStandAlone) {
  const Genome g = rich_genome();
  std::string out;
  // Writing the genome as a member value must give the same bytes as to_json, so the outer object
  // equals to_json spliced between its other members.
  JsonWriter w(out);
  w.begin_object().key("genome");
  write_genome_json(w, g);
  w.key("n").uint(1).end_object();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out, R"({"genome":)" + to_json(g) + R"(,"n":1})");

  EXPECT_EQ(spec_to_json(T::identity()), R"("Identity")");
  struct Bad { const char* text; const char* fragment; };
  // Each text pairs with a fragment its error must contain. The cases are an unknown name, a bare
  // string for a variant that has members, text after a valid node, and a value that is no node.
  for (const Bad& b : {Bad{R"("Conv")", "unknown variant `Conv`"}, Bad{R"("Seq")", "variant `Seq` has members"},
                       Bad{R"({"Attention":{"heads":1}} x)", "trailing characters"}, Bad{"7", "a number"}}) {
    auto r = spec_from_json(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().find(b.fragment), std::string::npos) << r.error();
  }
  // Covers a whole tree and leaves with and without members.
  for (const T& tree : {g.root, T::identity(), T::attention(3)}) {
    auto back = spec_from_json(spec_to_json(tree));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, tree);
  }
}

TEST(GenomeJson, ReaderAcceptsTheLooseForms) {
  struct Case { const char* name; std::string text; Genome want; };
  Genome bare = seed_genome(3, 8, 1, 2, 24, 10);
  // Clearing mutation leaves every optional member absent, which is what a text without them or
  // with nulls must read to.
  bare.mutation.reset();
  Genome scored = bare;
  scored.fitness = 0.1f;
  scored.val_loss = 7.0f;
  scored.parent_id = 2;
  scored.mutation = "x";
  Genome arrays = bare;
  arrays.root = T::seq({T::attention(2), T::recursive(2, true, T::identity()), T::residual(T::swiglu(4))});
  const std::string root = R"({"Recursive":{"depth":1,"tied":false,"body":{"DecoderBlock":{"heads":2,"d_ff":24}}}})";
  // Every text in a row must read to that row's genome. Unknown members are skipped whatever they
  // hold, even 1e400, which would be out of range for a score. In the array form the ten values
  // follow the member order id, generation, d_model, vocab_size, max_seq, root, fitness, val_loss,
  // parent_id, mutation; a variant's array lists its members in order, e.g. Recursive as [depth,
  // tied, body].
  const Case cases[] = {
      {"optional members missing", R"({"id":3,"generation":0,"d_model":8,"vocab_size":10,"max_seq":64,"root":)" + root + "}",
       bare},
      {"any order, nulls, unknown members of every kind, whitespace",
       " \n\t{ \"root\" : " + root +
           R"(, "extra": {"a": [1, -2.5e3, "s\u00e9\n", true, false, null, {}, []]}, "max_seq": 64, "vocab_size": 10,
           "d_model": 8, "generation": 0, "id": 3, "fitness": null, "val_loss": null, "parent_id": null,
           "mutation": null, "zzz": 1e400 } )",
       bare},
      {"escaped member names", R"({"i\u0064":3,"generation":0,"d_model":8,"vocab_size":10,"max_seq":64,"root":)" + root +
                                   "}",
       bare},
      {"float spellings", R"({"id":3,"generation":0,"d_model":8,"vocab_size":10,"max_seq":64,"root":)" + root +
                              R"(,"fitness":1E-1,"val_loss":7,"parent_id":2,"mutation":"x"})",
       scored},
      {"genome as an array of ten values",
       R"([3,0,8,10,64,{"Recursive":[1,false,{"DecoderBlock":[2,24]}]},0.1,7.0,2,"x"])", scored},
      {"variant members as arrays",
       R"([3,0,8,10,64,{"Seq":[[{"Attention":[2]},{"Recursive":[2,true,"Identity"]},{"Residual":[{"SwiGLU":[4]}]}]]},null,null,null,null])",
       arrays},
  };
  for (const auto& c : cases) {
    auto g = genome_from_json(c.text);
    ASSERT_TRUE(g) << c.name << ": " << g.error();
    EXPECT_EQ(*g, c.want) << c.name;
  }
}

TEST(GenomeJson, FloatsAreReadFromTheirOwnText) {
  // Just above the midpoint between 1 and the next f32: read directly it rounds up; through
  // double it would first become the midpoint itself and then round to even, to 1.
  const std::string head = R"({"id":1,"generation":0,"d_model":8,"vocab_size":1,"max_seq":1,"root":"Identity","fitness":)";
  // Comparing bits tells 1.0000001f, the next float above 1, apart from 1.0f, which an equality
  // test on a nearby value might not.
  auto g = genome_from_json(head + "1.00000005960464477539062500001}");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(std::bit_cast<uint32_t>(*g->fitness), std::bit_cast<uint32_t>(1.0000001f));
  // Underflow is read as zero, while overflow such as 1e39 is an error in the cases below.
  g = genome_from_json(head + "1e-50}");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(*g->fitness, 0.0f);
}

// Each bad text must give an error containing every fragment (member or variant
// named, and a position).
TEST(GenomeJson, ErrorsNameTheProblemAndThePosition) {
  const std::string root = R"("root":"Identity")";
  const std::string base = R"("id":1,"generation":0,"d_model":8,"vocab_size":10,"max_seq":64,)";
  struct Case { std::string text; std::vector<std::string> fragments; };
  // Columns count bytes from 1. The duplicate "id" key starts at column 65 because "{" plus base
  // is 64 bytes; "Conv" starts at 73 after those 64, `"root":` and "{"; the stray x sits at 84. A
  // missing field is reported at its object's opening brace, column 1. In the later cases, 1e3
  // counts as fractional, so integers must be written without an exponent; 2^64 is too large, and
  // a very long number is quoted shortened with "...".
  const Case cases[] = {
      {"{" + base + "\"id\":2," + root + "}", {"duplicate field `id`", "line 1 column 65"}},
      {R"({"id":1,"generation":0,"d_model":8,"vocab_size":10,"max_seq":64})", {"missing field `root`", "line 1 column 1"}},
      {R"({"id":1,"generation":0,"d_model":8,"vocab_size":10,"root":"Identity"})", {"missing field `max_seq`"}},
      {"{" + base + R"("root":{"Conv":{"k":3}}})", {"unknown variant `Conv`", "`Identity`, `Attention`, `SwiGLU`, "
                                                    "`Residual`, `Seq`, `Recursive`, `DecoderBlock`", "column 73"}},
      {"{" + base + R"("root":"Attn"})", {"unknown variant `Attn`", "`DecoderBlock`"}},
      {"{" + base + R"("root":"Attention"})", {"variant `Attention`", "object"}},
      {"{" + base + R"("root":{"Identity":null}})", {"`Identity`", "string"}},
      {"{" + base + R"("root":{}})", {"empty object", "transform node"}},
      {"{" + base + R"("root":{"SwiGLU":{"d_ff":1},"Attention":{"heads":1}}})", {"exactly one variant", "`Attention`"}},
      {"{" + base + R"("root":{"Recursive":{"depth":2,"body":"Identity"}}})", {"missing field `tied`", "`Recursive`"}},
      {"{" + base + R"("root":{"Recursive":{"depth":2,"tied":1,"body":"Identity"}}})",
       {"field `tied` of `Recursive`", "true or false", "a number"}},
      {"{" + base + R"("root":{"DecoderBlock":{"heads":2,"d_ff":3,"heads":2}}})", {"duplicate field `heads`"}},
      {"{" + base + R"("root":{"DecoderBlock":[2]}})", {"`DecoderBlock` takes 2 values", "found 1"}},
      {"{" + base + R"("root":{"Attention":[2,3]}})", {"`Attention` takes 1 values", "found more"}},
      {"{" + base + R"("root":{"Seq":{"steps":{}}}})", {"field `steps` of `Seq`", "expected an array"}},
      {"{" + base + R"("root":5})", {"transform node", "a number"}},
      {R"({"id":-1})", {"field `id`", "negative"}},
      {R"({"id":1.5})", {"field `id`", "fractional"}},
      {R"({"id":1e3})", {"field `id`", "fractional"}},
      {R"({"id":18446744073709551616})", {"field `id`", "too large"}},
      {R"({"id":99999999999999999999999999999999999999999999999999999999})", {"too large", "..."}},
      {R"({"id":"1"})", {"field `id`", "a string"}},
      {R"({"id":null})", {"field `id`", "null"}},
      {R"({"id":01})", {"invalid number `01`"}},
      {"{" + base + root + R"(,"fitness":"low"})", {"field `fitness`", "a string"}},
      {"{" + base + root + R"(,"fitness":1e39})", {"field `fitness`", "out of range"}},
      {"{" + base + root + R"(,"val_loss":-1e400})", {"field `val_loss`", "out of range"}},
      {"{" + base + root + R"(,"mutation":3})", {"field `mutation`", "a string"}},
      {"{" + base + root + R"(,"parent_id":-3})", {"field `parent_id`", "negative"}},
      {"{" + base + root + "} x", {"trailing characters", "column 84"}},
      {"{" + base + root + "}{}", {"trailing characters"}},
      {"[1,0,8,10,64,\"Identity\",null,null,null]", {"the genome takes 10 values", "found 9"}},
      {"[1,0,8,10,64,\"Identity\",null,null,null,null,1]", {"found more"}},
      {"\"Identity\"", {"expected a genome object", "a string"}},
      {"", {"empty input"}},
      {"  \n ", {"empty input", "line 2"}},
      {"{\"id\":1,\n  \"a\":\"x", {"unterminated string", "line 2 column 7"}},
      {"{\"id\":[1,2}", {"unexpected `}`", "column 11"}},
      {"{\"id\":1", {"never closed", "column 1"}},
      {"{\"a\":\"\x01\"}", {"control character"}},
      {"{\"a\":\"\xff\"}", {"invalid UTF-8", "column 7"}},
      {"{\"a\":\"\\q\"}", {"invalid JSON"}},
      {"{\"a\":tru}", {"invalid literal `tru`"}},
      {"{\"a\":[1,,2]}", {"invalid JSON"}},
      {"{\"a\" 1}", {"invalid JSON"}},
      {"{\"a\":-}", {"invalid number"}},
      {"{\"a\":1.}", {"invalid number"}},
      {"{\"a\":nul}", {"invalid"}},
  };
  for (const auto& c : cases) {
    auto g = genome_from_json(c.text);
    ASSERT_FALSE(g) << c.text;
    for (const auto& f : c.fragments) EXPECT_NE(g.error().find(f), std::string::npos) << c.text << "\n  -> " << g.error();
    // Every error must also carry a position, whatever else it says.
    EXPECT_NE(g.error().find(" at line "), std::string::npos) << g.error();
  }
}

TEST(GenomeJson, NestingIsLimitedTo128Levels) {
  // A Residual chain: the genome object plus two levels per Residual.
  auto chain = [](int residuals) {
    std::string root = "\"Identity\"";
    // Each wrap adds two levels, the Residual object and its own object. With the genome object
    // that makes 1 + 2 × residuals levels, e.g. 63 gives 127.
    for (int i = 0; i < residuals; ++i) root = R"({"Residual":{"inner":)" + root + "}}";
    return R"({"id":1,"generation":0,"d_model":8,"vocab_size":10,"max_seq":64,"root":)" + root + "}";
  };
  auto ok = genome_from_json(chain(63));  // 1 + 126 = 127 levels
  ASSERT_TRUE(ok) << ok.error();
  // A chain of Residuals around Identity expands to no layers.
  EXPECT_EQ(expanded_layers(ok->root), 0u);
  // 128 levels exactly, the deepest in an ignored member.
  const std::string at_limit = chain(63).substr(0, chain(63).size() - 1) + R"(,"x":[]})";
  EXPECT_TRUE(genome_from_json(at_limit));
  auto too_deep = genome_from_json(chain(64));  // 129 levels
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("nesting deeper than 128"), std::string::npos) << too_deep.error();

  // These texts are 10000 unclosed brackets, the same brackets balanced, and 100000 braces inside
  // a member. Each must stop at the depth limit with an error rather than reach its end.
  for (const std::string& deep : {std::string(10000, '['), std::string(10000, '[') + std::string(10000, ']'),
                                  "{\"x\":" + std::string(100000, '{')}) {
    auto g = genome_from_json(deep);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().find("nesting deeper than 128"), std::string::npos) << g.error();
  }
}

TEST(GenomeJson, MutatedInputsNeverCrash) {
  // Byte flips, cuts and splices of valid texts: every outcome is a genome or an
  // error text, and whatever reads back writes out to a text that reads back equal.
  const std::string sources[] = {to_json(rich_genome()), to_json_pretty(rich_genome()),
                                 R"([3,0,8,10,64,{"Seq":[[{"Attention":[2]},{"Recursive":[2,true,"Identity"]}]]},null,1.5,null,"m"])"};
  // Structural bytes, digits, letters of the literals, a control byte and an invalid UTF-8 byte.
  // The sizeof minus one below skips the terminating NUL.
  const char alphabet[] = "{}[]\",:0123456789-+.eE \\ntfalsu\x01\xff";
  InitRng rng(5);
  size_t parsed = 0;
  for (int iter = 0; iter < 6000; ++iter) {
    std::string text = sources[rng.below(3)];
    // Each text gets one to four edits, each a byte replacement, a cut of 1 to 8 bytes, an
    // insertion or a truncation. Editing stops once the text is empty, since below(0) would have
    // no index to give.
    const uint64_t edits = 1 + rng.below(4);
    for (uint64_t e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng.below(text.size());
      switch (rng.below(4)) {
        case 0: text[at] = alphabet[rng.below(sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + rng.below(8)); break;
        case 2: text.insert(at, 1, alphabet[rng.below(sizeof alphabet - 1)]); break;
        default: text.resize(at); break;
      }
    }
    auto g = genome_from_json(text);
    if (!g) {
      EXPECT_FALSE(g.error().empty());
      continue;
    }
    ++parsed;
    // Whatever a mutated text reads to must write out as a text that reads back and writes out
    // again unchanged.
    auto again = genome_from_json(to_json(*g));
    ASSERT_TRUE(again) << text << "\n" << again.error();
    EXPECT_EQ(to_json(*again), to_json(*g));
  }
  // At least one mutated text must still read, so the round-trip branch above has run.
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace q
