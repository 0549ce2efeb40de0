/*
 * Tests for writing and reading checkpoint files. Most tests save a good checkpoint of the small
 * genome with save_checkpoint, read its text with slurp, edit it as a string, write it back with
 * spit, and then check load_checkpoint's result: bit-equal parameters through param_bits, or an
 * exact error text. Errors found while scanning the text start with "parse {path}: ". Errors found
 * afterwards, when the parsed values are checked against the file's own genome, start with
 * "{path}: ". The last test repeats random damage through several buffer sizes, because the reader
 * streams the file in chunks and its output must not depend on where a chunk ends.
 */
#include "store/checkpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/rng.h"
#include "store/test_util.h"

namespace q {
namespace {

using testing_store::param_bits;
using testing_store::slurp;
using testing_store::small_genome;
using testing_store::small_itos;
using testing_store::spit;
using testing_store::TempFolder;
namespace fs = std::filesystem;

// A model whose parameters include the awkward floats: signed zero, the
// smallest subnormal, the extremes and values without a short decimal.
Model awkward_model() {
  // The fixed seed makes the other parameters repeatable, and the overwritten entries then need
  // exact bit round trips. 16777217 is 2^24+1, which has no float of its own, so the stored value
  // is whatever the literal rounds to. The index 9 of out_b needs a vocabulary of at least 10.
  Model m = build_model(small_genome(), 1234);
  m.embed.data[0] = -0.0f;
  m.embed.data[1] = std::numeric_limits<float>::denorm_min();
  m.embed.data[2] = std::numeric_limits<float>::max();
  m.embed.data[3] = -std::numeric_limits<float>::min();
  m.embed.data[4] = 1e-7f;
  m.embed.data[5] = 0.1f;
  m.pool[1].norm2_gain[3] = 16777217.0f;
  m.out_b.data[9] = 3.4028e38f;
  return m;
}

// A failed EXPECT reports an edit that did not apply, but the text is still returned unchanged, so
// the case runs on and fails with its own name in the trace.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  const size_t pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << "fixture edit not found: " << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Removes the first value of the array that follows marker.
std::string drop_first_value(std::string text, std::string_view marker) {
  // For "[v0,v1,...]" the text from just after marker through the first comma is erased, which
  // leaves "[v1,...]" with one value fewer. The 8 values of bq become 7, which is the count the
  // "group tensor truncated" case expects. This needs a comma after the marker.
  const size_t pos = text.find(marker);
  EXPECT_NE(pos, std::string::npos) << marker;
  const size_t start = pos + marker.size();
  const size_t comma = text.find(',', start);
  text.erase(start, comma + 1 - start);
  return text;
}

// param_bits compares bit patterns rather than float values, so -0.0, the subnormal and the
// extremes from awkward_model must survive text and back exactly.
TEST(Checkpoint, RoundTripIsBitExactAndKeepsTheMetadata) {
  TempFolder tmp;
  const Genome g = small_genome();
  const Model m = awkward_model();
  // The folders "nested/dir" do not exist yet: the save has to create them.
  const std::string path = tmp.file("nested/dir/ck.json");  // folders are created
  ASSERT_TRUE(save_checkpoint(path, m, g, small_itos(), "唐诗 toy", 1.25f).has_value());

  auto loaded = load_checkpoint(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(param_bits(loaded->model), param_bits(m));
  EXPECT_EQ(loaded->model.slots, m.slots);
  EXPECT_EQ(loaded->model.pool.size(), 2u);
  const Checkpoint& ck = loaded->checkpoint;
  EXPECT_EQ(ck.format, CHECKPOINT_FORMAT);
  EXPECT_EQ(ck.genome, g);
  EXPECT_EQ(ck.vocab_itos, small_itos());
  EXPECT_EQ(ck.dataset, "唐诗 toy");
  EXPECT_EQ(ck.val_loss, 1.25f);
  // The note comes from the model and the dataset: d_model 8, vocabulary 10, two parameter groups
  // and two slots, followed by the dataset name with its space and CJK text kept verbatim.
  EXPECT_EQ(ck.note, "d_model=8 vocab=10 pool=2 slots=2 dataset=唐诗 toy");

  // The record route writes the same bytes as the direct one.
  const std::string path2 = tmp.file("ck2.json");
  // Building a Checkpoint record and then writing it must give the same bytes as writing straight
  // from the model.
  ASSERT_TRUE(write_checkpoint(path2, checkpoint_from_model(g, m, small_itos(), "唐诗 toy", 1.25f)).has_value());
  EXPECT_EQ(slurp(path2), slurp(path));
  // No temporary file is left beside the targets.
  for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// The expected text is built from to_json(g), so the genome is embedded exactly as to_json renders
// it, and each array and object is written with no spaces.
TEST(Checkpoint, WrittenTextIsCompactWithKeysInOrder) {
  TempFolder tmp;
  const Genome g = small_genome();
  Model m = build_model(g, 7);
  const std::string path = tmp.file("ck.json");
  ASSERT_TRUE(save_checkpoint(path, m, g, small_itos(), "toy", std::nullopt).has_value());
  const std::string text = slurp(path);
  EXPECT_TRUE(text.starts_with("{\"format\":\"quorridge-checkpoint-v1\",\"genome\":" + to_json(g) +
                               ",\"embed\":{\"data\":["))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with(
      ",\"vocab_itos\":[\"\\u0000\",\"\\u0001\",\"\\u0002\",\"\\u0003\",\"\\u0004\",\"\\u0005\",\"a\",\"b\",\"\\\"\","
      "\"递\"],\"dataset\":\"toy\",\"val_loss\":null,\"note\":\"d_model=8 vocab=10 pool=2 slots=2 dataset=toy\"}"))
      << text.substr(text.size() - 300);
  // The first whitespace anywhere must be the space that opens " vocab=" inside the note. Any
  // space, newline or tab earlier in the file would make find_first_of return a smaller position.
  EXPECT_EQ(text.find_first_of(" \n\r\t"), text.find(" vocab=")) << "whitespace outside the note";
  // Each top-level key after the one before it (the genome has a val_loss of its own).
  size_t last = 0;
  for (std::string_view key : {"\"embed\":", "\"pool\":[{\"wq\":{\"data\":", "\"final_gain\":[1.0,", "\"out_w\":",
                               "\"out_b\":{\"data\":[0.0,", "\"vocab_itos\":", "\"dataset\":", "\"val_loss\":",
                               "\"note\":"}) {
    // Each search starts from where the previous key was found, so a key that came earlier in the
    // text than its predecessor would not be found and the ASSERT would fail.
    const size_t pos = text.find(key, last);
    ASSERT_NE(pos, std::string::npos) << key;
    last = pos;
  }
  // Embed is stored as [V, d] = [10, 8], and the shape follows the data inside each tensor object.
  EXPECT_NE(text.find("],\"shape\":[10,8]}"), std::string::npos);
  // Inside a group, the two gain arrays of d = 8 ones come after the tensors, followed by heads,
  // d_ff and kind as the last member.
  EXPECT_NE(text.find("\"norm1_gain\":[1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0],\"norm2_gain\":[1.0,1.0,1.0,1.0,1.0,1.0,1.0,1.0],"
                      "\"heads\":2,\"d_ff\":24,\"kind\":\"Full\"}"),
            std::string::npos);
}

// A NaN val_loss is written as null and reads back as an empty optional, the same as a nullopt
// val_loss.
TEST(Checkpoint, NonFiniteValuesAreWrittenAsNull) {
  TempFolder tmp;
  const Genome g = small_genome();
  Model m = build_model(g, 7);
  const std::string path = tmp.file("ck.json");
  ASSERT_TRUE(save_checkpoint(path, m, g, small_itos(), "toy", std::nanf("")).has_value());
  EXPECT_NE(slurp(path).find("\"val_loss\":null,"), std::string::npos);
  auto loaded = load_checkpoint(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->checkpoint.val_loss.has_value());

  // A weight that went non-finite is written as null and such a file is refused.
  m.out_w.data[5] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(save_checkpoint(path, m, g, small_itos(), "toy", 2.0f).has_value());
  EXPECT_NE(slurp(path).find(",null,"), std::string::npos);
  auto refused = load_checkpoint(path);
  ASSERT_FALSE(refused.has_value());
  // The error names the member path, here `out_w.data`, so a bad weight can be found in the file.
  EXPECT_TRUE(refused.error().starts_with("parse " + path + ": null where a number is required in `out_w.data`"))
      << refused.error();
}

// Every load failure, produced by an edited copy of a good file.
TEST(Checkpoint, LoadErrorsNameWhatIsWrong) {
  TempFolder tmp;
  const Genome g = small_genome();
  const Model m = build_model(g, 99);
  const std::string good_path = tmp.file("good.json");
  ASSERT_TRUE(save_checkpoint(good_path, m, g, small_itos(), "toy", 1.5f).has_value());
  const std::string good = slurp(good_path);
  // This is the exact note text, with its leading comma, so that the "missing note" case can cut
  // it out whole.
  const std::string note = ",\"note\":\"d_model=8 vocab=10 pool=2 slots=2 dataset=toy\"";
  const std::string path = tmp.file("bad.json");
  // The two prefixes separate errors found while scanning the text from errors found by the checks
  // run after parsing.
  const std::string parse = "parse " + path + ": ";
  const std::string load = path + ": ";
  // The closing text of a [d, d] = [8, 8] tensor; the "group tensor shape" case replaces it with a
  // flat [64].
  const std::string wq_shape = "],\"shape\":[8,8]}";

  // prefix_only is used where the full message goes on with text the test does not pin, such as
  // byte positions, lists of expected values or the reader's detail.
  struct Case {
    const char* name;
    std::string text;
    std::string error;       // the whole error text, or
    bool prefix_only = false;  // only its beginning
  };
  // Each case edits one spot of the good text. In the expected counts, the 80 values of embed (10
  // × 8) minus one give 79, and the 8 values of final_gain minus one give a shape of [7]. The
  // cases read in order: syntax and duplicates, values that are not numbers or are out of float
  // range, vocabulary entries, then format and genome checks, then shape and count checks against
  // the genome.
  const std::vector<Case> cases = {
      {"not json", good.substr(0, good.size() / 2), parse, true},
      {"trailing text", good + "[]", parse, true},
      {"missing note", replace_first(good, note, ""), parse + "missing field `note`"},
      {"missing dataset", replace_first(good, ",\"dataset\":\"toy\"", ""), parse + "missing field `dataset`"},
      {"repeated key", replace_first(good, "\"dataset\":\"toy\"", "\"dataset\":\"toy\",\"dataset\":\"toy\""),
       parse + "duplicate field `dataset`", true},
      {"repeated tensor key", replace_first(good, "\"embed\":{\"data\":", "\"embed\":{\"shape\":[1],\"shape\":[1],\"data\":"),
       parse + "duplicate field `shape` in `embed`", true},
      {"unknown kind", replace_first(good, "\"kind\":\"Full\"", "\"kind\":\"Half\""),
       parse + "unknown kind \"Half\" in `pool[0].kind` (expected Full, AttnOnly or FfnOnly)", true},
      {"null weight", replace_first(good, "\"out_b\":{\"data\":[0.0,", "\"out_b\":{\"data\":[null,"),
       parse + "null where a number is required in `out_b.data`", true},
      {"string weight", replace_first(good, "\"out_b\":{\"data\":[0.0,", "\"out_b\":{\"data\":[\"0\","),
       parse + "expected a number in `out_b.data`", true},
      {"float overflow", replace_first(good, "\"out_b\":{\"data\":[0.0,", "\"out_b\":{\"data\":[1e39,"),
       parse + "number 1e39 in `out_b.data` is beyond the 32-bit float range", true},
      {"missing group field", replace_first(good, ",\"d_ff\":24,\"kind\":\"Full\"}", ",\"kind\":\"Full\"}"),
       parse + "missing field `d_ff` in `pool[0]`"},
      {"two-character vocabulary entry", replace_first(good, "\"a\",", "\"ab\","),
       parse + "vocab_itos entry 6 must be exactly one character, found 2", true},
      {"bad genome", replace_first(good, "\"d_model\":8,", "\"d_model\":\"8\","), parse + "genome (starting at byte", true},
      {"other format", replace_first(good, "checkpoint-v1", "checkpoint-v2"),
       load + "unsupported checkpoint format 'quorridge-checkpoint-v2' (expected quorridge-checkpoint-v1)"},
      {"invalid genome", replace_first(good, "\"heads\":2,\"d_ff\":24}", "\"heads\":3,\"d_ff\":24}"),
       load + "基因组里的 heads 3 不能整除 d_model 8", true},
      {"group count", replace_first(good, "\"depth\":2", "\"depth\":3"),
       load + "checkpoint/genome mismatch: 2 param groups saved, 3 expected"},
      {"group heads", replace_first(good, "\"heads\":2,\"d_ff\":24,\"kind\"", "\"heads\":4,\"d_ff\":24,\"kind\""),
       load + "checkpoint group 0 does not match the genome in the same file: genome says 2 heads / ff 24, the saved "
       "weights are 4 heads / ff 24. The genome and the weights were not written together."},
      {"group tensor shape", replace_first(good, wq_shape, "],\"shape\":[64]}"),
       load + "checkpoint group 0 does not match the genome in the same file: genome says 2 heads / ff 24, the saved "
       "weights are 2 heads / ff 24. The genome and the weights were not written together."},
      {"embed shape", replace_first(good, "\"shape\":[10,8]", "\"shape\":[8,10]"),
       load + "checkpoint tensor 'embed' has shape [8, 10] but the genome in the same file gives [10, 8]"},
      {"output shape", replace_first(good, "\"shape\":[8,10]", "\"shape\":[10,8]"),
       load + "checkpoint tensor 'out_w' has shape [10, 8] but the genome in the same file gives [8, 10]"},
      {"final gain", replace_first(good, "\"final_gain\":[1.0,", "\"final_gain\":["),
       load + "checkpoint tensor 'final_gain' has shape [7] but the genome in the same file gives [8]"},
      {"embed truncated", drop_first_value(good, "\"embed\":{\"data\":["),
       load + "checkpoint tensor 'embed' declares shape [10, 8] but carries 79 values — the file was truncated or "
       "hand-edited"},
      {"group tensor truncated", drop_first_value(good, "\"bq\":{\"data\":["),
       load + "checkpoint tensor 'pool[0].bq' declares shape [8] but carries 7 values — the file was truncated or "
       "hand-edited"},
      {"gain truncated", drop_first_value(good, "\"norm1_gain\":["),
       load + "checkpoint tensor 'pool[0].norm1_gain' declares shape [8] but carries 7 values — the file was truncated or "
       "hand-edited"},
      {"vocabulary size", replace_first(good, "\"a\",", ""),
       load + "checkpoint vocabulary size 9 does not match model vocab 10"},
      // The embedding lookup reads row 0 to 5 whatever the corpus: a smaller
      // vocabulary must not reach the model.
      {"empty vocabulary", replace_first(good, "\"vocab_size\":10,", "\"vocab_size\":0,"),
       load + "checkpoint vocabulary size 0 cannot hold the 6 reserved ids (0 to 5)"},
      {"vocabulary of the reserved ids but one", replace_first(good, "\"vocab_size\":10,", "\"vocab_size\":5,"),
       load + "checkpoint vocabulary size 5 cannot hold the 6 reserved ids (0 to 5)"},
      // Numbers beyond every float type are refused with the member's name,
      // never read as zero.
      {"weight beyond double", replace_first(good, "\"out_b\":{\"data\":[0.0,", "\"out_b\":{\"data\":[1e309,"),
       parse + "number 1e309 in `out_b.data` is beyond the 32-bit float range", true},
      {"weight of 401 digits", replace_first(good, "\"embed\":{\"data\":[", "\"embed\":{\"data\":[" + std::string(401, '9') + ","),
       parse + "number " + std::string(401, '9') + " in `embed.data` is beyond the 32-bit float range", true},
      {"val_loss beyond double", replace_first(good, "\"val_loss\":1.5", "\"val_loss\":-1e309"),
       parse + "number -1e309 in `val_loss` is beyond the 32-bit float range", true},
      {"val_loss of 401 digits", replace_first(good, "\"val_loss\":1.5", "\"val_loss\":" + std::string(401, '1')),
       parse + "number " + std::string(401, '1') + " in `val_loss` is beyond the 32-bit float range", true},
      {"genome fitness beyond double", replace_first(good, "\"fitness\":null", "\"fitness\":1e309"),
       parse + "genome (starting at byte 45): number 1e309 for field `fitness` is out of range for a 32-bit float", true},
      {"genome val_loss of 401 digits", replace_first(good, "\"val_loss\":null", "\"val_loss\":" + std::string(401, '7')),
       parse + "genome (starting at byte 45): number " + std::string(40, '7') + "... for field `val_loss` is out of range",
       true},
      // A tiny file whose genome describes about 2^41 parameters is refused
      // before any model is built.
      {"huge genome", replace_first(replace_first(good, "\"d_model\":8,", "\"d_model\":65536,"), "\"vocab_size\":10,",
                                    "\"vocab_size\":16777216,"),
       load + "checkpoint genome describes ", true},
  };
  // All cases share one path, so each spit overwrites the file before its load, and the trace
  // names the case that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path, c.text);
    auto r = load_checkpoint(path);
    ASSERT_FALSE(r.has_value());
    if (c.prefix_only)
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }

  // A missing file gives a "read {path}: " error whose tail is read_file's own error for the same
  // path. The expected text is built from that call, so it holds whatever the system reports.
  auto missing = load_checkpoint(tmp.file("absent.json"));
  ASSERT_FALSE(missing.has_value());
  // The system's own words for a missing file.
  EXPECT_EQ(missing.error(), "read " + tmp.file("absent.json") + ": " + read_file(tmp.file("absent.json")).error());
}

// Nested arrays n levels deep.
std::string nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// The nesting error gives a byte position wherever the deep value sits: in skipped members, number
// arrays, the genome or the vocabulary.
TEST(Checkpoint, DeepNestingAnywhereIsRefusedWithItsPosition) {
  TempFolder tmp;
  const Genome g = small_genome();
  const std::string good_path = tmp.file("good.json");
  ASSERT_TRUE(save_checkpoint(good_path, build_model(g, 7), g, small_itos(), "toy", 1.5f).has_value());
  const std::string good = slurp(good_path);
  const std::string path = tmp.file("deep.json");
  // 100000 levels go far beyond the limit at every place it is tried. Each place has to refuse it
  // with the same message rather than recurse through it.
  const std::string deep = nested(100000);

  // Every place a reader walks: members it skips at each level, the number
  // arrays, the genome and the vocabulary. The nesting goes right after the
  // marker; "@" stands for it.
  const std::vector<std::pair<std::string_view, std::string_view>> places = {
      {"\"dataset\":\"toy\",", "\"extra\":@,"},      // unknown top-level member
      {"\"embed\":{", "\"extra\":@,"},                 // unknown tensor member
      {"\"out_b\":{\"data\":", "@,\"ignored\":"},       // a tensor's numbers
      {"\"pool\":[{", "\"extra\":@,"},                 // unknown group member
      {"\"genome\":{", "\"extra\":@,"},                // unknown genome member
      {"\"root\":", "@,\"ignored\":"},                  // the genome's tree
      {"\"vocab_itos\":[", "@,"},                       // a vocabulary entry
  };
  for (const auto& [marker, insert] : places) {
    SCOPED_TRACE(marker);
    std::string text = good;
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string what(insert);
    // The single "@" in the insert template is swapped for the nested brackets before the result
    // goes in right after the marker.
    what.replace(what.find('@'), 1, deep);
    text.insert(at + marker.size(), what);
    spit(path, text);
    auto r = load_checkpoint(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("parse " + path + ": nesting deeper than 130 levels at byte ")) << r.error();
  }

  // A member nested as deep as allowed (128 levels inside the checkpoint
  // object) is skipped like any other.
  std::string text = good;
  // The member is placed before "note", so it is at the top level of the checkpoint object and is
  // skipped as an unknown member.
  text.insert(text.find("\"note\":"), "\"extra\":" + nested(128) + ",");
  spit(path, text);
  EXPECT_TRUE(load_checkpoint(path).has_value());
}

// A cut inside a number, inside a string or just before the final brace must each be reported as
// an end of input at byte cut, which is the length of the cut file.
TEST(Checkpoint, TruncatedFileSaysWhereItEnds) {
  TempFolder tmp;
  const Genome g = small_genome();
  const std::string path = tmp.file("cut.json");
  ASSERT_TRUE(save_checkpoint(path, build_model(g, 7), g, small_itos(), "toy", 1.5f).has_value());
  const std::string whole = slurp(path);
  // Forty bytes past the opening bracket falls among out_w's numbers.
  const size_t in_numbers = whole.find("\"out_w\":{\"data\":[") + 40;
  // The matched text is 14 bytes long, so +13 ends after "to", inside the dataset string.
  const size_t in_string = whole.find("\"dataset\":\"toy") + 13;
  for (size_t cut : {in_numbers, in_string, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    spit(path, whole.substr(0, cut));
    auto r = load_checkpoint(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(fmt::format("parse {}: unexpected end of input at byte {}: the ", path, cut)))
        << r.error();
  }
}

// A pretty-printed genome file has no checkpoint members. The loader recognizes it and names the
// train command to use with that path.
TEST(Checkpoint, GenomeFileGivenAsCheckpointSaysHowToTrainIt) {
  TempFolder tmp;
  const std::string path = tmp.file("genome.json");
  spit(path, to_json_pretty(small_genome()));
  auto r = load_checkpoint(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), path + " is a genome file (an architecture without weights), not a checkpoint; train a model "
                              "from it with `quorridge train --genome " + path + "`");
}

// The edits move note to the front, drop val_loss, add unknown members at three levels, and write
// one weight with spaces and an exponent. All of this must still load.
TEST(Checkpoint, ReaderAcceptsAnyKeyOrderExtraKeysAndNoValLoss) {
  TempFolder tmp;
  const Genome g = small_genome();
  const Model m = build_model(g, 5);
  const std::string path = tmp.file("ck.json");
  ASSERT_TRUE(save_checkpoint(path, m, g, small_itos(), "toy", 0.75f).has_value());
  std::string text = slurp(path);
  const std::string note = ",\"note\":\"d_model=8 vocab=10 pool=2 slots=2 dataset=toy\"";
  text = replace_first(text, note, "");
  text = replace_first(text, "{\"format\"", "{" + note.substr(1) + ",\"format\"");
  text = replace_first(text, ",\"val_loss\":0.75", "");
  // Inside an unknown member, a repeated key "x" and a null are skipped without complaint. Repeats
  // are refused only for the fields the reader knows, as the "repeated key" cases show.
  text = replace_first(text, "\"format\"", "\"extra\":{\"x\":[1,{\"y\":null}],\"x\":2},\"format\"");
  text = replace_first(text, "\"kind\":\"Full\"", "\"kind\":\"Full\",\"comment\":\"hi\"");
  text = replace_first(text, "\"embed\":{\"data\"", "\"embed\":{\"dtype\":\"f32\",\"data\"");
  // "-0.0E0" with spaces around it must parse to a negative zero, which the signbit check below
  // confirms.
  text = replace_first(text, "\"out_b\":{\"data\":[0.0,", "\"out_b\":{\"data\":[ -0.0E0 , ");
  spit(path, text);
  auto loaded = load_checkpoint(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->checkpoint.val_loss.has_value());
  EXPECT_EQ(loaded->checkpoint.note, "d_model=8 vocab=10 pool=2 slots=2 dataset=toy");
  EXPECT_TRUE(std::signbit(loaded->model.out_b.data[0]));
  // The unknown "dtype" member in embed changes none of its values.
  EXPECT_EQ(loaded->model.embed.data, m.embed.data);
}

TEST(Checkpoint, FailedWritesLeaveNoTemporaryAndKeepThePreviousFile) {
  TempFolder tmp;
  const Genome g = small_genome();
  const Model m = build_model(g, 5);
  // The target is a folder: the temporary file is written, the rename fails.
  const std::string dir_target = tmp.file("taken.json");
  fs::create_directories(dir_target);
  // The temporary file is written first, and the error comes from the rename onto the folder. It
  // must carry the "write {path}: " prefix and leave no .tmp behind.
  auto r = save_checkpoint(dir_target, m, g, small_itos(), "toy", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("write " + dir_target + ": ")) << r.error();
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();

  // The parent "folder" is a file.
  spit(tmp.file("plain"), "x");
  const std::string under_file = tmp.file("plain/ck.json");
  auto r2 = write_checkpoint(under_file, checkpoint_from_model(g, m, small_itos(), "toy", std::nullopt));
  ASSERT_FALSE(r2.has_value());
  // The parent path is a plain file, so creating the folder fails with "create dir" on the parent.
  // The file's one byte is left untouched.
  EXPECT_TRUE(r2.error().starts_with("create dir " + tmp.file("plain") + ": ")) << r2.error();
  EXPECT_EQ(slurp(tmp.file("plain")), "x");
}

TEST(Checkpoint, GenomeParameterCountMatchesTheBuiltModel) {
  // The roots cover no layers, zero-depth recursion with tied and untied bodies, tied recursion
  // over a sequence, and an untied residual stack. For each one, the count taken from the genome
  // alone must equal the count of the model built from it.
  for (const char* root : {R"("Identity")", R"({"Recursive":{"depth":0,"tied":false,"body":{"Attention":{"heads":2}}}})",
                           R"({"Recursive":{"depth":0,"tied":true,"body":{"Attention":{"heads":2}}}})",
                           R"({"Recursive":{"depth":3,"tied":true,"body":{"Seq":{"steps":[{"Attention":{"heads":2}},{"SwiGLU":{"d_ff":8}}]}}}})",
                           R"({"Residual":{"inner":{"Recursive":{"depth":2,"tied":false,"body":{"DecoderBlock":{"heads":4,"d_ff":12}}}}}})"}) {
    SCOPED_TRACE(root);
    // Each root is wrapped in a minimal genome JSON object with d_model 8 and vocabulary 10.
    auto g = genome_from_json(std::string(R"({"id":1,"generation":0,"d_model":8,"vocab_size":10,"max_seq":64,"root":)") +
                              root + "}");
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_EQ(genome_param_values(*g), param_count(build_model(*g, 1)));
  }
}

}  // namespace
}  // namespace q

namespace q {
namespace {

// The file streams through a buffer: a checkpoint damaged anywhere, read
// through buffers of every kind of size (numbers, strings and names cut at
// their ends), must give the same error word for word, or the same bits.
TEST(Checkpoint, DamagedFilesReadTheSameThroughAnyBuffer) {
  TempFolder tmp;
  const Genome g = small_genome();
  const std::string path = tmp.file("damaged.json");
  ASSERT_TRUE(save_checkpoint(path, awkward_model(), g, small_itos(), "toy", 1.5f).has_value());
  const std::string whole = slurp(path);
  // The pieces are JSON punctuation, number parts, a backslash, a byte that is never valid UTF-8,
  // null, a number beyond float range, and empty containers, so that a chunk boundary can fall
  // inside or next to each kind of token.
  static constexpr std::string_view kPieces[] = {"[", "]", "{", "}", "\"", ",", ":", " ", "-", ".", "e", "0",
                                                  "\\", "\xff", "null", "1e400", "[]", "{}"};
  // A fixed seed gives the same 150 damaged files on every run, so any failure can be reproduced
  // from the printed damage index and byte.
  InitRng rng(29);
  size_t loaded = 0;
  for (int i = 0; i < 150; ++i) {
    std::string text = whole;
    const size_t at = rng.below(text.size());
    // The four kinds of damage are: overwrite one byte, erase 1 to 40 bytes, insert a piece, or
    // cut the file at that byte.
    switch (rng.below(4)) {
      case 0: text[at] = static_cast<char>(rng.below(256)); break;
      case 1: text.erase(at, 1 + rng.below(40)); break;
      case 2: text.insert(at, kPieces[rng.below(std::size(kPieces))]); break;
      default: text.resize(at); break;
    }
    spit(path, text);
    SCOPED_TRACE(fmt::format("damage {} at byte {}", i, at));
    // The default chunk size gives the reference result, and each smaller or larger buffer must
    // agree with it.
    const auto reference = load_checkpoint(path);
    loaded += reference.has_value();
    // A chunk of 1 byte splits every token, 3 splits most of them, and 64 and 1000 cut at varying
    // points in the numbers.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}, size_t{1000}}) {
      SCOPED_TRACE(chunk);
      const auto r = load_checkpoint(path, chunk);
      // On a mismatch, the message shows the one error that exists: the reference error when the
      // chunked load succeeded, or the chunked error otherwise.
      ASSERT_EQ(r.has_value(), reference.has_value()) << (r ? reference.error() : r.error());
      if (r) EXPECT_EQ(param_bits(r->model), param_bits(reference->model));
      else EXPECT_EQ(r.error(), reference.error());
    }
  }
  EXPECT_GT(loaded, 0u);  // damage inside a number can leave a checkpoint that loads
}

}  // namespace
}  // namespace q
