// The genome's JSON forms: writing through the shared JsonWriter, reading with
// simdjson On-Demand plus the checks that reader leaves to its caller (nesting
// depth, duplicate members, full validation of skipped values, positions).
#include <array>
#include <functional>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/json_number.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "genome/genome.h"
#include "genome/visit.h"

namespace q {

// ---------------------------------------------------------------------------
// Writing

namespace {

using genome_detail::child;
using genome_detail::Overload;

}  // namespace

// Identity is written as the bare string. Every other kind is an object with one member named
// after the kind, whose value holds the fields, e.g. {"DecoderBlock":{"heads":4,"d_ff":12}}.
// Fields come out in the same order as read_variant's name lists, which is the order its array
// form expects.
void write_spec_json(JsonWriter& w, const TransformSpec& s) {
  std::visit(Overload{
                 [&](const tnode::Identity&) { w.string("Identity"); },
                 [&](const tnode::Attention& a) {
                   w.begin_object().key("Attention").begin_object().key("heads").uint(a.heads).end_object().end_object();
                 },
                 [&](const tnode::SwiGLU& f) {
                   w.begin_object().key("SwiGLU").begin_object().key("d_ff").uint(f.d_ff).end_object().end_object();
                 },
                 [&](const tnode::Residual& r) {
                   w.begin_object().key("Residual").begin_object().key("inner");
                   write_spec_json(w, child(r.inner));
                   w.end_object().end_object();
                 },
                 [&](const tnode::Seq& q) {
                   w.begin_object().key("Seq").begin_object().key("steps").begin_array();
                   for (const auto& step : q.steps) write_spec_json(w, step);
                   w.end_array().end_object().end_object();
                 },
                 [&](const tnode::Recursive& r) {
                   w.begin_object().key("Recursive").begin_object();
                   w.key("depth").uint(r.depth).key("tied").boolean(r.tied).key("body");
                   write_spec_json(w, child(r.body));
                   w.end_object().end_object();
                 },
                 [&](const tnode::DecoderBlock& b) {
                   w.begin_object().key("DecoderBlock").begin_object();
                   w.key("heads").uint(b.heads).key("d_ff").uint(b.d_ff);
                   w.end_object().end_object();
                 },
             },
             s.node);
}

// The ten members come out in the order of read_genome's name list, which is also the order of the
// array form.
void write_genome_members(JsonWriter& w, const Genome& g) {
  w.key("id").uint(g.id);
  w.key("generation").uint(g.generation);
  w.key("d_model").uint(g.d_model);
  w.key("vocab_size").uint(g.vocab_size);
  w.key("max_seq").uint(g.max_seq);
  w.key("root");
  write_spec_json(w, g.root);
  w.key("fitness").opt_f32(g.fitness);
  w.key("val_loss").opt_f32(g.val_loss);
  w.key("parent_id").opt_uint(g.parent_id);
  w.key("mutation").opt_string(g.mutation);
}

void write_genome_json(JsonWriter& w, const Genome& g) {
  w.begin_object();
  write_genome_members(w, g);
  w.end_object();
}

namespace {

// A failed finish is fatal, so callers always receive a complete document.
std::string genome_text(const Genome& g, JsonWriter::Style style) {
  std::string out;
  JsonWriter w(out, style);
  write_genome_json(w, g);
  if (!w.finish()) fatal("genome json: writing into a string failed");
  return out;
}

}  // namespace

std::string to_json(const Genome& g) { return genome_text(g, JsonWriter::Style::Compact); }

std::string to_json_pretty(const Genome& g) { return genome_text(g, JsonWriter::Style::Pretty); }

// Uses the writer's default style, the compact form the score cache stores.
std::string spec_to_json(const TransformSpec& s) {
  std::string out;
  JsonWriter w(out);
  write_spec_json(w, s);
  if (!w.finish()) fatal("genome json: writing into a string failed");
  return out;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

namespace od = simdjson::ondemand;

// Arrays and objects together; each tree level takes two (three for Seq).
constexpr size_t kMaxNesting = 128;

// Listed in the same order as TransformSpec::Node's alternatives, which is the order error
// messages name them in.
constexpr std::array<std::string_view, 7> kVariants = {"Identity", "Attention", "SwiGLU", "Residual",
                                                      "Seq",      "Recursive", "DecoderBlock"};

// Produces the backtick-quoted kinds separated by commas, e.g. `Identity`, `Attention`, and so on,
// for unknown-variant and empty-node errors.
std::string variant_list() {
  std::string out;
  for (size_t i = 0; i < kVariants.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", kVariants[i]);
  return out;
}

const char* type_name(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "an array";
    case od::json_type::object: return "an object";
    case od::json_type::number: return "a number";
    case od::json_type::string: return "a string";
    case od::json_type::boolean: return "a boolean";
    case od::json_type::null: return "null";
  }
  // Reached only for a json_type value outside the six cases above.
  return "an unknown value";
}

// A token quoted in an error, shortened so a megabyte of digits stays readable.
std::string shown(std::string_view token) {
  // Tokens longer than 40 bytes keep their first 40 bytes and get "..." appended.
  constexpr size_t kMax = 40;
  if (token.size() <= kMax) return std::string(token);
  return std::string(token.substr(0, kMax)) + "...";
}

using Fail = std::unexpected<std::string>;

// Keeps the original text for line and column counting, plus the start of the padded copy simdjson
// reads. Any token pointer therefore maps back to an offset in the original. Reading recurses
// through read_spec, read_variant and read_members. Every failure is returned as an error message
// ending in its position, and nothing is thrown.
class Reader {
 public:
  Reader(std::string_view text, const char* base) : text_(text), base_(base) {}

  // " at line L column C" for a position in the padded copy (columns count characters).
  std::string where(const char* p) const {
    size_t off = text_.size();
    // A null pointer, or one before the copy, reports the end of input. Pointers into the padding
    // past the text are clamped to its end.
    if (p && p >= base_) off = std::min(static_cast<size_t>(p - base_), text_.size());
    return where_offset(off);
  }
  std::string where_offset(size_t off) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < off; ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++col;
      }
    }
    return fmt::format(" at line {} column {}", line, col);
  }
  Fail fail(const char* p, std::string msg) const { return err(msg + where(p)); }
  Fail fail_json(const char* p, simdjson::error_code e) const {
    return fail(p, fmt::format("invalid JSON ({})", simdjson::error_message(e)));
  }

  // Structural checks the On-Demand reader does not make before it is asked
  // for values: nesting depth, balanced brackets, closed strings, control
  // characters and UTF-8 inside strings. Each failure names its position.
  Result<void> prescan() const {
    // The stack of open brackets, with their offsets so an unclosed one can be reported where it
    // opened.
    struct Open { char bracket; size_t at; };
    std::vector<Open> open;
    bool in_string = false, any = false;
    size_t string_start = 0;
    const size_t n = text_.size();
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (in_string) {
        if (c == '\\') {
          ++i;  // the escaped character; its validity is the reader's check
        } else if (c == '"') {
          in_string = false;
        } else if (c < 0x20) {
          return err("control character inside a string" + where_offset(i));
        } else if (c >= 0x80) {
          const size_t len = utf8_length(i);
          if (len == 0) return err("invalid UTF-8 inside a string" + where_offset(i));
          i += len - 1;
        }
        continue;
      }
      // any records whether a non-whitespace byte was seen. Bytes of 0x80 and above are allowed
      // only inside strings.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') any = true;
      if (c >= 0x80) return err("unexpected byte outside a string" + where_offset(i));
      if (c == '"') {
        in_string = true;
        string_start = i;
      } else if (c == '[' || c == '{') {
        // Example: a genome uses one level for its object plus two per Residual, so at most 63
        // Residuals can nest around an Identity before the 128 limit is hit.
        if (open.size() == kMaxNesting)
          return err(fmt::format("nesting deeper than {} levels", kMaxNesting) + where_offset(i));
        open.push_back({static_cast<char>(c), i});
      } else if (c == ']' || c == '}') {
        const char want = c == ']' ? '[' : '{';
        // A closer must match the innermost opener; ] after { is reported at the ].
        if (open.empty() || open.back().bracket != want)
          return err(fmt::format("unexpected `{}`", static_cast<char>(c)) + where_offset(i));
        open.pop_back();
      }
    }
    // An unterminated string is reported where it opened. An unclosed bracket is reported at the
    // innermost one.
    if (in_string) return err("unterminated string (end of input)" + where_offset(string_start));
    if (!open.empty())
      return err(fmt::format("unexpected end of input: `{}` is never closed", open.back().bracket) +
                 where_offset(open.back().at));
    if (!any) return err("empty input: expected a JSON value" + where_offset(n));
    return {};
  }

  // ---- scalars ----------------------------------------------------------

  Result<od::json_type> type_of(od::value& v, const char* p) const {
    od::json_type t{};
    if (auto e = v.type().get(t)) return fail_json(p, e);
    return t;
  }

  // true, false or null misspelt.
  Fail bad_literal(od::value& v, const char* p) const {
    return fail(p, fmt::format("invalid literal `{}`", shown(trim_json_token(v.raw_json_token()))));
  }

  // The number's own text, grammar-checked.
  Result<std::string_view> number_text(od::value& v, const char* p, std::string_view what) const {
    // The raw token is trimmed before the check, so only the number's own characters are tested
    // against the JSON grammar.
    const std::string_view token = trim_json_token(v.raw_json_token());
    if (!is_json_number(token)) return fail(p, fmt::format("invalid number `{}` for {}", shown(token), what));
    return token;
  }

  // The value must be of type want; expected says so in words for the error.
  Result<void> expect(od::value& v, const char* p, od::json_type want, std::string_view what,
                      std::string_view expected) const {
    auto t = type_of(v, p);
    if (!t) return Fail(t.error());
    if (*t != want) return fail(p, fmt::format("invalid type for {}: expected {}, found {}", what, expected, type_name(*t)));
    return {};
  }

  Result<uint64_t> read_u64(od::value v, std::string_view what) const {
    const char* p = v.raw_json_token().data();
    if (auto r = expect(v, p, od::json_type::number, what, "an unsigned integer"); !r) return Fail(r.error());
    auto token = number_text(v, p, what);
    if (!token) return Fail(token.error());
    // Sign and fraction are read from the text so the message can say which one it was. "-0"
    // counts as negative and "1e2" as fractional.
    const char* kind = token->front() == '-'                                   ? "negative"
                       : token->find_first_of(".eE") != std::string_view::npos ? "fractional"
                                                                               : nullptr;
    if (kind)
      return fail(p, fmt::format("invalid value for {}: expected an unsigned integer, found the {} number {}", what,
                                 kind, shown(*token)));
    // Only digits remain after these checks, so a parse failure here means the value exceeds 64
    // bits.
    auto n = parse_u64(*token);
    if (!n)
      return fail(p, fmt::format("number {} for {} is too large (at most 18446744073709551615)", shown(*token), what));
    return *n;
  }

  Result<bool> read_bool(od::value v, std::string_view what) const {
    const char* p = v.raw_json_token().data();
    if (auto r = expect(v, p, od::json_type::boolean, what, "true or false"); !r) return Fail(r.error());
    bool b = false;
    // The type says boolean but no true or false can be read, which points to a misspelt literal.
    if (v.get_bool().get(b)) return bad_literal(v, p);
    return b;
  }

  // A 32-bit float straight from the number's text (never through double).
  Result<float> read_f32(od::value v, std::string_view what) const {
    const char* p = v.raw_json_token().data();
    if (auto r = expect(v, p, od::json_type::number, what, "a number or null"); !r) return Fail(r.error());
    auto token = number_text(v, p, what);
    if (!token) return Fail(token.error());
    auto f = json_number_to_f32(*token);
    if (!f)
      return fail(p, fmt::format("number {} for {} is out of range for a 32-bit float", shown(*token), what));
    return *f;
  }

  Result<std::string> read_string(od::value v, std::string_view what) const {
    const char* p = v.raw_json_token().data();
    if (auto r = expect(v, p, od::json_type::string, what, "a string"); !r) return Fail(r.error());
    std::string_view s;
    // get_string unescapes the text. The result is copied into a std::string so it outlives the
    // parser's buffer.
    if (auto e = v.get_string().get(s)) return fail_json(p, e);
    return std::string(s);
  }

  // true when the value is null (and consumes it); type errors stay with the caller.
  Result<bool> take_null(od::value& v, const char* p) const {
    auto t = type_of(v, p);
    if (!t) return Fail(t.error());
    if (*t != od::json_type::null) return false;
    bool is_null = false;
    // The type reports null, but the literal is not exactly null.
    if (v.is_null().get(is_null) || !is_null) return bad_literal(v, p);
    return true;
  }

  // An optional member: null reads as absent, anything else through read.
  template <class X>
  Result<std::optional<X>> read_opt(od::value v, std::string_view what,
                                    Result<X> (Reader::*read)(od::value, std::string_view) const) const {
    // Null is handled before read is called, so the read functions never see null. That is why
    // read_f32 can phrase its expectation as "a number or null".
    auto null = take_null(v, v.raw_json_token().data());
    if (!null) return Fail(null.error());
    if (*null) return std::optional<X>();
    auto x = (this->*read)(v, what);
    if (!x) return Fail(x.error());
    return std::optional<X>(std::move(*x));
  }

  using OnField = std::function<Result<void>(std::string_view key, const char* key_at, od::value value)>;
  using OnElement = std::function<Result<void>(od::value element)>;

  // Calls on_field for each member of the object v (which starts at p).
  Result<void> for_each_field(od::value& v, const char* p, const OnField& on_field) const {
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail_json(p, e);
    for (auto field_result : obj) {
      od::field field;
      if (auto e = std::move(field_result).get(field)) return fail_json(p, e);
      // raw() points just past the key's opening quote. Stepping back one byte makes positions
      // name the quote itself.
      const char* kp = field.key().raw() - 1;
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return fail_json(kp, e);
      // The first failing callback stops the iteration, and its error is returned unchanged.
      if (auto r = on_field(key, kp, field.value()); !r) return r;
    }
    return {};
  }

  // Calls on_element for each element of the array v (which starts at p).
  Result<void> for_each_element(od::value& v, const char* p, const OnElement& on_element) const {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return fail_json(p, e);
    for (auto element : arr) {
      od::value ev;
      if (auto e = element.get(ev)) return fail_json(p, e);
      if (auto r = on_element(ev); !r) return r;
    }
    return {};
  }

  // Walks a value nobody reads, so that malformed JSON inside it is still an error.
  Result<void> skip(od::value v) const {
    // Numbers are checked against the grammar, strings unescaped and literals read. Objects and
    // arrays recurse, so an error anywhere in an unread member is still reported with its
    // position.
    const char* p = v.raw_json_token().data();
    auto t = type_of(v, p);
    if (!t) return Fail(t.error());
    switch (*t) {
      case od::json_type::object:
        return for_each_field(v, p, [&](std::string_view, const char*, od::value fv) { return skip(fv); });
      case od::json_type::array:
        return for_each_element(v, p, [&](od::value ev) { return skip(ev); });
      case od::json_type::number: {
        auto token = number_text(v, p, "an unknown member");
        if (!token) return Fail(token.error());
        return {};
      }
      case od::json_type::string: {
        std::string_view text;
        if (auto e = v.get_string().get(text)) return fail_json(p, e);
        return {};
      }
      case od::json_type::boolean: {
        bool b = false;
        if (v.get_bool().get(b)) return bad_literal(v, p);
        return {};
      }
      case od::json_type::null: {
        auto null = take_null(v, p);
        if (!null) return Fail(null.error());
        return {};
      }
    }
    return {};
  }

  // ---- records ------------------------------------------------------------

  // The members of a record, given as an object (any order, unknown members
  // skipped, duplicates rejected) or as an array of exactly names.size()
  // values in order. on_member(i, value) reads member i. Returns which
  // members were present (bit i) and where the record starts.
  struct Members {
    // Bit i is set when member i appears. The 32-bit mask bounds a record to 32 names; the largest
    // here has ten.
    uint32_t present = 0;
    const char* at = nullptr;
  };
  using OnMember = std::function<Result<void>(size_t, od::value)>;

  Result<Members> read_members(od::value v, std::span<const std::string_view> names, std::string_view what,
                               const OnMember& on_member) const {
    Members m;
    m.at = v.raw_json_token().data();
    auto t = type_of(v, m.at);
    if (!t) return Fail(t.error());
    if (*t == od::json_type::object) {
      // Keys are tracked after unescaping and include unknown ones, so a repeated unknown member
      // is rejected as well.
      std::unordered_set<std::string> seen;
      auto r = for_each_field(v, m.at, [&](std::string_view key, const char* kp, od::value fv) -> Result<void> {
        if (!seen.emplace(key).second) return fail(kp, fmt::format("duplicate field `{}` in {}", shown(key), what));
        size_t i = 0;
        while (i < names.size() && names[i] != key) ++i;
        // A key not in names is walked by skip and not stored; its bit stays clear.
        if (i == names.size()) return skip(fv);
        m.present |= 1u << i;
        return on_member(i, fv);
      });
      if (!r) return Fail(r.error());
      return m;
    }
    if (*t == od::json_type::array) {
      size_t i = 0;
      auto r = for_each_element(v, m.at, [&](od::value ev) -> Result<void> {
        // An extra element fails at its own position. A short array fails after the loop, at the
        // array's start, and gives the count found.
        if (i == names.size())
          return fail(ev.raw_json_token().data(),
                      fmt::format("invalid length: {} takes {} values in its array form, found more", what, names.size()));
        m.present |= 1u << i;
        return on_member(i++, ev);
      });
      if (!r) return Fail(r.error());
      if (i < names.size())
        return fail(m.at, fmt::format("invalid length: {} takes {} values in its array form, found {}", what,
                                      names.size(), i));
      return m;
    }
    return fail(m.at, fmt::format("invalid type for {}: expected an object or an array, found {}", what, type_name(*t)));
  }

  // Every member listed in `required` (a bit mask) must have been present.
  Result<void> require(const Members& m, uint32_t required, std::span<const std::string_view> names,
                       std::string_view what) const {
    // Example: with mask 0b101 and only member 0 present, the error names member 2.
    for (size_t i = 0; i < names.size(); ++i)
      if ((required >> i & 1u) && !(m.present >> i & 1u))
        return fail(m.at, fmt::format("missing field `{}` in {}", names[i], what));
    return {};
  }

  // ---- the tree -----------------------------------------------------------

  Fail unknown_variant(const char* p, std::string_view name) const {
    return fail(p, fmt::format("unknown variant `{}`, expected one of {}", shown(name), variant_list()));
  }

  // A node given by name only: "Identity" is the one variant without members.
  Result<TransformSpec> spec_from_name(std::string_view name, const char* p) const {
    // Of the kinds, only Identity can be written as a string. A known kind with members gets a
    // hint to use the object form; anything else is unknown.
    if (name == "Identity") return TransformSpec::identity();
    for (auto known : kVariants)
      if (known == name)
        return fail(p, fmt::format("variant `{}` has members and must be written as an object {{\"{}\": {{...}}}}",
                                   name, name));
    return unknown_variant(p, name);
  }

  Result<TransformSpec> read_spec(od::value v) const {
    const char* p = v.raw_json_token().data();
    auto t = type_of(v, p);
    if (!t) return Fail(t.error());
    if (*t == od::json_type::string) {
      auto name = read_string(v, "a transform node");
      if (!name) return Fail(name.error());
      return spec_from_name(*name, p);
    }
    if (*t != od::json_type::object)
      return fail(p, fmt::format("invalid type for a transform node: expected a variant object or the string "
                                 "\"Identity\", found {}",
                                 type_name(*t)));
    std::optional<TransformSpec> node;
    auto r = for_each_field(v, p, [&](std::string_view key, const char* kp, od::value fv) -> Result<void> {
      // A second member is rejected before it is read, so a node is built from exactly one
      // variant.
      if (node)
        return fail(kp, fmt::format("a transform node holds exactly one variant, found a second member `{}`",
                                    shown(key)));
      auto variant = read_variant(std::string(key), fv, kp);
      if (!variant) return Fail(variant.error());
      node = std::move(*variant);
      return {};
    });
    if (!r) return Fail(r.error());
    // An object with no members holds no variant.
    if (!node) return fail(p, fmt::format("empty object where a transform node was expected (one of {})", variant_list()));
    return std::move(*node);
  }

  // A member read into its place.
  template <class X> static Result<void> assign(Result<X> r, X& target) {
    if (!r) return Fail(r.error());
    target = std::move(*r);
    return {};
  }

  // A variant's members; every one is required.
  Result<void> read_all(od::value v, std::span<const std::string_view> names, std::string_view what,
                        const OnMember& on_member) const {
    auto m = read_members(v, names, what, on_member);
    if (!m) return Fail(m.error());
    // Example: three names give (1<<3)-1 = 0b111, so every member is required.
    return require(*m, (1u << names.size()) - 1, names, what);
  }

  Result<std::vector<TransformSpec>> read_steps(od::value v, std::string_view what) const {
    const char* p = v.raw_json_token().data();
    // The steps must be an array. Unlike records, there is no object form.
    if (auto r = expect(v, p, od::json_type::array, what, "an array"); !r) return Fail(r.error());
    std::vector<TransformSpec> steps;
    auto r = for_each_element(v, p, [&](od::value ev) -> Result<void> {
      auto step = read_spec(ev);
      if (!step) return Fail(step.error());
      steps.push_back(std::move(*step));
      return {};
    });
    if (!r) return Fail(r.error());
    return steps;
  }

  Result<TransformSpec> read_variant(const std::string& name, od::value v, const char* kp) const {
    static constexpr std::array<std::string_view, 1> kHeads = {"heads"}, kWidth = {"d_ff"}, kInner = {"inner"},
                                                     kSteps = {"steps"};
    static constexpr std::array<std::string_view, 2> kBlock = {"heads", "d_ff"};
    static constexpr std::array<std::string_view, 3> kRecursive = {"depth", "tied", "body"};
    const std::string what = fmt::format("variant `{}`", name);
    auto label = [&](std::string_view member) { return fmt::format("field `{}` of `{}`", member, name); };
    // make runs only after every member was read, so a node is never built from partly read
    // fields.
    auto done = [](Result<void> r, auto make) -> Result<TransformSpec> {
      if (!r) return Fail(r.error());
      return make();
    };
    // Attention and SwiGLU share one path: a single member read into n. Since read_members also
    // takes arrays, {"Attention":[4]} is accepted too.
    if (name == "Attention" || name == "SwiGLU") {
      const bool attn = name == "Attention";
      const auto& names = attn ? kHeads : kWidth;
      uint64_t n = 0;
      auto r = read_all(v, names, what, [&](size_t, od::value mv) { return assign(read_u64(mv, label(names[0])), n); });
      return done(r, [&] { return attn ? TransformSpec::attention(n) : TransformSpec::swiglu(n); });
    }
    if (name == "DecoderBlock") {
      uint64_t vals[2] = {0, 0};
      auto r = read_all(v, kBlock, what,
                        [&](size_t i, od::value mv) { return assign(read_u64(mv, label(kBlock[i])), vals[i]); });
      return done(r, [&] { return TransformSpec::decoder_block(vals[0], vals[1]); });
    }
    if (name == "Residual") {
      TransformSpec inner;
      auto r = read_all(v, kInner, what, [&](size_t, od::value mv) { return assign(read_spec(mv), inner); });
      return done(r, [&] { return TransformSpec::residual(std::move(inner)); });
    }
    if (name == "Seq") {
      std::vector<TransformSpec> steps;
      auto r = read_all(v, kSteps, what,
                        [&](size_t, od::value mv) { return assign(read_steps(mv, label("steps")), steps); });
      return done(r, [&] { return TransformSpec::seq(std::move(steps)); });
    }
    if (name == "Recursive") {
      uint64_t depth = 0;
      bool tied = false;
      TransformSpec body;
      auto r = read_all(v, kRecursive, what, [&](size_t i, od::value mv) {
        if (i == 0) return assign(read_u64(mv, label("depth")), depth);
        if (i == 1) return assign(read_bool(mv, label("tied")), tied);
        // Index 2 is the body, read as a full subtree.
        return assign(read_spec(mv), body);
      });
      return done(r, [&] { return TransformSpec::recursive(depth, tied, std::move(body)); });
    }
    // Identity given as an object key is rejected with a hint about its string form.
    if (name == "Identity")
      return fail(kp, "variant `Identity` has no members and is written as the string \"Identity\"");
    return unknown_variant(kp, name);
  }

  Result<Genome> read_genome(od::value v) const {
    static constexpr std::array<std::string_view, 10> names = {
        "id", "generation", "d_model", "vocab_size", "max_seq", "root", "fitness", "val_loss", "parent_id", "mutation"};
    Genome g;
    // Members 0 to 4 are plain integers and go through this table in the default case.
    uint64_t* ints[5] = {&g.id, &g.generation, &g.d_model, &g.vocab_size, &g.max_seq};
    auto m = read_members(v, names, "the genome", [&](size_t i, od::value mv) -> Result<void> {
      const std::string what = fmt::format("field `{}`", names[i]);
      switch (i) {
        case 5: return assign(read_spec(mv), g.root);
        case 6: return assign(read_opt(mv, what, &Reader::read_f32), g.fitness);
        case 7: return assign(read_opt(mv, what, &Reader::read_f32), g.val_loss);
        case 8: return assign(read_opt(mv, what, &Reader::read_u64), g.parent_id);
        case 9: return assign(read_opt(mv, what, &Reader::read_string), g.mutation);
        default: return assign(read_u64(mv, what), *ints[i]);
      }
    });
    if (!m) return Fail(m.error());
    // 0b111111 requires the first six members, id through root. The four optional ones may be
    // absent and then stay empty. The array form still needs all ten values.
    if (auto r = require(*m, 0b111111, names, "the genome"); !r) return Fail(r.error());
    return g;
  }

 private:
  // Length of the UTF-8 sequence starting at i, or 0 when it is not one.
  size_t utf8_length(size_t i) const {
    // The lead byte fixes the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4.
    // Continuation bytes and 0xF8 and above cannot start a sequence.
    const auto b0 = static_cast<unsigned char>(text_[i]);
    size_t len = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2;
    else if ((b0 & 0xF0) == 0xE0) len = 3;
    else if ((b0 & 0xF8) == 0xF0) len = 4;
    else return 0;
    // A sequence cut off by the end of the text is rejected.
    if (i + len > text_.size()) return 0;
    const std::vector<char32_t> cps = utf8_decode(text_.substr(i, len));
    // The sequence is accepted only when utf8_decode yields exactly one code point that is not
    // U+FFFD.
    return cps.size() == 1 && cps[0] != 0xFFFD ? len : 0;
  }

  std::string_view text_;
  const char* base_;
};

// Parses text as one JSON document whose root is read by read_root, and
// rejects anything after it but whitespace.
template <class T, class ReadRoot, class ReadScalarRoot>
Result<T> parse_document(std::string_view text, ReadRoot read_root, ReadScalarRoot read_scalar_root) {
  // simdjson reads from a padded buffer. The copy's address becomes the Reader's base for mapping
  // positions.
  const simdjson::padded_string padded(text);
  const Reader reader(text, padded.data());
  // The prescan runs first, so structural faults report their own positions before On-Demand sees
  // the text.
  if (auto r = reader.prescan(); !r) return Fail(r.error());
  od::parser parser;
  od::document doc;
  // This failure has no token to point at, so a null pointer reports it at the end of input.
  if (auto e = parser.iterate(padded).get(doc)) return reader.fail_json(nullptr, e);
  const char* start = padded.data();
  od::json_type t{};
  if (auto e = doc.type().get(t)) return reader.fail_json(start, e);
  // A placeholder; both branches below overwrite it.
  Result<T> result = err("");
  if (t == od::json_type::object || t == od::json_type::array) {
    od::value root;
    if (auto e = doc.get_value().get(root)) return reader.fail_json(start, e);
    result = read_root(reader, root);
  } else {
    const char* at = nullptr;
    // When no location is available, the null pointer makes the error point at the end of input.
    if (doc.current_location().get(at)) at = nullptr;
    result = read_scalar_root(reader, doc, t, at);
  }
  if (!result) return result;
  const char* rest = nullptr;
  // Any location still available after the root is read is text left over, and is reported where
  // it begins.
  if (doc.current_location().get(rest) == simdjson::SUCCESS && rest)
    return reader.fail(rest, "trailing characters after the JSON value");
  return result;
}

}  // namespace

Result<Genome> genome_from_json(std::string_view text) {
  return parse_document<Genome>(
      text, [](const Reader& r, od::value root) { return r.read_genome(root); },
      [](const Reader& r, od::document&, od::json_type t, const char* p) -> Result<Genome> {
        // A genome must be an object or an array, so every scalar root is an error.
        return r.fail(p, fmt::format("invalid type: expected a genome object, found {}", type_name(t)));
      });
}

Result<TransformSpec> spec_from_json(std::string_view text) {
  return parse_document<TransformSpec>(
      text, [](const Reader& r, od::value root) { return r.read_spec(root); },
      [](const Reader& r, od::document& doc, od::json_type t, const char* p) -> Result<TransformSpec> {
        // Only a string can be a scalar spec. "Identity" alone parses, and any other name gets the
        // same errors as a nested string.
        if (t != od::json_type::string)
          return r.fail(p, fmt::format("invalid type for a transform node: expected a variant object or the string "
                                       "\"Identity\", found {}",
                                       type_name(t)));
        std::string_view name;
        if (auto e = doc.get_string().get(name)) return r.fail_json(p, e);
        return r.spec_from_name(name, p);
      });
}

}  // namespace q
