#include "store/checkpoint.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "core/json_number.h"
#include "core/json_writer.h"
#include "core/saturating.h"
#include "core/text.h"
#include "platform/fs.h"
#include "store/json_read.h"
#include "store/json_scan.h"

namespace q {

// ---- writing ----

namespace {

// The parameters being written, whether they come from a model or a checkpoint.
struct ParamsView {
  const Tensor& embed;
  std::span<const BlockParams> pool;
  std::span<const float> final_gain;
  const Tensor& out_w;
  const Tensor& out_b;
};

void write_tensor(JsonWriter& w, const Tensor& t) {
  w.begin_object().key("data");
  jsonread::write_f32_values(w, t.data);
  w.key("shape").begin_array();
  for (size_t n : t.shape) w.uint(n);
  w.end_array().end_object();
}

// A gain is a plain array of numbers.
void write_tensor(JsonWriter& w, const std::vector<float>& gain) { jsonread::write_f32_values(w, gain); }

void write_group(JsonWriter& w, const BlockParams& g) {
  w.begin_object();
  for_each_block_tensor(g, [&](const BlockTensorInfo& info, const auto& x) {
    w.key(info.name);
    write_tensor(w, x);
  });
  w.key("heads").uint(g.heads);
  w.key("d_ff").uint(g.d_ff);
  w.key("kind").string(kind_name(g.kind));
  w.end_object();
}

void write_json(JsonWriter& w, const Genome& genome, const ParamsView& p, std::span<const char32_t> itos,
                std::string_view dataset, std::optional<float> val_loss, std::string_view note) {
  w.begin_object();
  w.key("format").string(CHECKPOINT_FORMAT);
  w.key("genome");
  write_genome_json(w, genome);
  w.key("embed");
  write_tensor(w, p.embed);
  w.key("pool").begin_array();
  for (const BlockParams& g : p.pool) write_group(w, g);
  w.end_array();
  w.key("final_gain");
  jsonread::write_f32_values(w, p.final_gain);
  w.key("out_w");
  write_tensor(w, p.out_w);
  w.key("out_b");
  write_tensor(w, p.out_b);
  w.key("vocab_itos").begin_array();
  std::string ch;
  for (char32_t c : itos) {
    ch.clear();
    utf8_append(ch, c);
    w.string(ch);
  }
  w.end_array();
  w.key("dataset").string(dataset);
  // f32 writes null for a non-finite value.
  w.key("val_loss").opt_f32(val_loss);
  w.key("note").string(note);
  w.end_object();
}

// Streams the JSON into the atomic writer: never more than the two 8 KiB
// buffers of text in memory.
Result<void> write_atomic(const std::string& path, const Genome& genome, const ParamsView& p,
                          std::span<const char32_t> itos, std::string_view dataset, std::optional<float> val_loss,
                          std::string_view note) {
  auto file = AtomicFile::create(path);
  if (!file) return err(file.error());
  JsonWriter w([&](std::string_view bytes) -> Result<void> {
    file->write(bytes);
    return {};
  });
  write_json(w, genome, p, itos, dataset, val_loss, note);
  if (auto r = w.finish(); !r) {
    file->abandon();
    return err("write " + path + ": " + r.error());
  }
  if (auto r = file->commit(); !r) return err(r.error());
  return {};
}

}  // namespace

std::string checkpoint_note(const Model& model, size_t vocab_entries, std::string_view dataset) {
  return fmt::format("d_model={} vocab={} pool={} slots={} dataset={}", model.d_model, vocab_entries,
                     model.pool.size(), model.slots.size(), dataset);
}

Checkpoint checkpoint_from_model(const Genome& genome, const Model& model, std::span<const char32_t> itos,
                                 std::string_view dataset, std::optional<float> val_loss) {
  Checkpoint ck;
  ck.format = std::string(CHECKPOINT_FORMAT);
  ck.genome = genome;
  ck.embed = model.embed;
  ck.pool = model.pool;
  ck.final_gain = model.final_gain;
  ck.out_w = model.out_w;
  ck.out_b = model.out_b;
  ck.vocab_itos.assign(itos.begin(), itos.end());
  ck.dataset = std::string(dataset);
  if (val_loss && std::isfinite(*val_loss)) ck.val_loss = val_loss;
  ck.note = checkpoint_note(model, itos.size(), dataset);
  return ck;
}

Result<void> write_checkpoint(const std::string& path, const Checkpoint& ck) {
  const ParamsView p{ck.embed, ck.pool, ck.final_gain, ck.out_w, ck.out_b};
  return write_atomic(path, ck.genome, p, ck.vocab_itos, ck.dataset, ck.val_loss, ck.note);
}

Result<void> save_checkpoint(const std::string& path, const Model& model, const Genome& genome,
                             std::span<const char32_t> itos, std::string_view dataset,
                             std::optional<float> val_loss) {
  const ParamsView p{model.embed, model.pool, model.final_gain, model.out_w, model.out_b};
  return write_atomic(path, genome, p, itos, dataset, val_loss, checkpoint_note(model, itos.size(), dataset));
}

// ---- reading ----

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// The top-level members of a checkpoint, in file order.
enum TopKey : unsigned {
  kFormat,
  kGenome,
  kEmbed,
  kPool,
  kFinalGain,
  kOutW,
  kOutB,
  kVocab,
  kDataset,
  kValLoss,
  kNote,
  kTopKeys
};
constexpr std::array<std::string_view, kTopKeys> kTopNames = {
    "format", "genome", "embed", "pool", "final_gain", "out_w", "out_b", "vocab_itos", "dataset", "val_loss", "note"};

// A vocabulary starts with six reserved ids (padding, unknown and four more).
constexpr uint64_t kReservedIds = 6;

uint64_t shape_product(const std::vector<size_t>& shape) {
  uint64_t p = 1;
  for (size_t n : shape) p = sat_mul(p, n);
  return p;
}

// Member names of a group object: its arrays, then the rest.
constexpr size_t kHeads = BLOCK_TENSORS.size(), kDff = kHeads + 1;
constexpr auto kGroupNames = [] {
  std::array<std::string_view, kHeads + 3> names{};
  for (size_t i = 0; i < kHeads; ++i) names[i] = BLOCK_TENSORS[i].name;
  names[kHeads] = "heads";
  names[kDff] = "d_ff";
  names[kDff + 1] = "kind";
  return names;
}();

// Whether an array sits where a checkpoint keeps weights: the data of embed,
// out_w and out_b, final_gain, and a group's tensor data or gain.
bool weight_path(std::span<const jsonread::PathStep> path) {
  auto tensor = [](std::string_view n) {
    return std::any_of(BLOCK_TENSORS.begin(), BLOCK_TENSORS.end(),
                       [&](const BlockTensorInfo& t) { return t.name == n && t.role != BlockRole::Gain; });
  };
  auto gain = [](std::string_view n) {
    return std::any_of(BLOCK_TENSORS.begin(), BLOCK_TENSORS.end(),
                       [&](const BlockTensorInfo& t) { return t.name == n && t.role == BlockRole::Gain; });
  };
  auto name = [&](size_t k) { return path[k].name; };
  switch (path.size()) {
    case 1: return name(0) == "final_gain";
    case 2: return (name(0) == "embed" || name(0) == "out_w" || name(0) == "out_b") && name(1) == "data";
    case 3: return name(0) == "pool" && name(1).empty() && gain(name(2));
    case 4: return name(0) == "pool" && name(1).empty() && tensor(name(2)) && name(3) == "data";
    default: return false;
  }
}

// The values a weight array of the genome's layout holds, for the room its
// buffer is given before its numbers are read (0 when the path names nothing
// the layout has).
size_t layout_values(const Model& layout, std::span<const jsonread::PathStep> path) {
  const std::string_view top = path[0].name;
  if (top == "final_gain") return layout.d_model;
  if (top == "embed") return layout.embed.shape.size() == 2 ? layout.embed.shape[0] * layout.embed.shape[1] : 0;
  if (top == "out_w") return layout.out_w.shape.size() == 2 ? layout.out_w.shape[0] * layout.out_w.shape[1] : 0;
  if (top == "out_b") return layout.out_b.shape.empty() ? 0 : layout.out_b.shape[0];
  if (path[1].index >= layout.pool.size()) return 0;
  size_t n = 0;
  for_each_block_tensor(layout.pool[path[1].index], [&](const BlockTensorInfo& info, const auto& x) {
    if (info.name != path[2].name) return;
    if constexpr (GainArray<decltype(x)>) n = layout.d_model;
    else n = shape_product(x.shape);
  });
  return n;
}

// One pass over the document into a Checkpoint. The first error wins; it names
// the member and the byte position in the file. The document is the file's
// kept text: its weight arrays were read while the file streamed by and stand
// there as empty arrays, handed over by their position.
class Parser {
 public:
  Parser(od::document& doc, const char* base, jsonread::JsonScan& scan)
      : doc_(doc), base_(base), scan_(scan), taken_(scan.taken()) {}

  bool read(Checkpoint& ck) {
    od::object top;
    if (auto e = doc_.get_object().get(top)) return fail_code(e, "the checkpoint must be a JSON object");
    const bool ok = read_members(top, "", kTopNames, 1u << kValLoss, [&](size_t k, od::value v) {
      switch (k) {
        case kFormat: return read_string(v, ck.format, "format");
        case kGenome: return read_genome(v, ck.genome);
        case kEmbed: return read_tensor(v, ck.embed, "embed");
        case kPool: return read_pool(v, ck.pool);
        case kFinalGain: return read_floats(v, ck.final_gain, "final_gain");
        case kOutW: return read_tensor(v, ck.out_w, "out_w");
        case kOutB: return read_tensor(v, ck.out_b, "out_b");
        case kVocab: return read_vocab(v, ck.vocab_itos);
        case kDataset: return read_string(v, ck.dataset, "dataset");
        case kValLoss: return read_opt_float(v, ck.val_loss, "val_loss");
        default: return read_string(v, ck.note, "note");
      }
    });
    if (!ok) return false;
    looks_like_genome_ = false;
    const char* loc = nullptr;
    if (doc_.current_location().get(loc) == SUCCESS) return fail("trailing characters after the checkpoint object");
    return true;
  }

  const std::string& error() const { return error_; }

  // The top-level object had no `format` but the members of a genome file
  // (`root` and `d_model`): a bare architecture rather than a checkpoint.
  bool looks_like_genome() const { return looks_like_genome_; }

 private:
  bool fail_plain(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }
  // The file's byte of a byte of the kept text.
  size_t file_at(const char* p) const { return scan_.file_offset(static_cast<size_t>(p - base_)); }
  bool fail(std::string msg) {
    const size_t off = jsonread::offset_of(doc_, base_);
    if (off == SIZE_MAX) return fail_plain(msg + " at the end of the text");
    return fail_plain(fmt::format("{} at byte {}", msg, scan_.file_offset(off)));
  }
  bool fail_code(error_code e, std::string msg) {
    return fail(fmt::format("{} ({})", msg, jsonread::message(e)));
  }
  // A reading step inside a walk: a failed step has already recorded its text.
  static error_code step(bool ok) { return ok ? SUCCESS : simdjson::INCORRECT_TYPE; }

  // The members of obj named in names, in any order and each at most once, read
  // by on_member(index, value); all are required except those in optional.
  // Other members are checked and skipped, each at most once as well.
  template <size_t N, class F>
  bool read_members(od::object obj, std::string_view where, const std::array<std::string_view, N>& names,
                    uint32_t optional, F&& on_member) {
    const std::string in = where.empty() ? std::string() : fmt::format(" in `{}`", where);
    uint32_t seen = 0;
    unsigned genome_keys = 0;
    jsonread::KeySet others;
    const error_code walked = jsonread::for_each_member(obj, [&](std::string_view key, od::value v) {
      const auto it = std::find(names.begin(), names.end(), key);
      if (it == names.end()) {
        if (!others.insert(key)) return step(fail(fmt::format("duplicate field `{}`{}", key, in)));
        if (where.empty() && (key == "root" || key == "d_model")) genome_keys |= key == "root" ? 1u : 2u;
        if (auto e = jsonread::validate_value(v)) return step(fail_code(e, fmt::format("invalid value of `{}`{}", key, in)));
        return SUCCESS;
      }
      const size_t k = static_cast<size_t>(it - names.begin());
      if (seen & (1u << k)) return step(fail(fmt::format("duplicate field `{}`{}", key, in)));
      seen |= 1u << k;
      return step(on_member(k, v));
    });
    if (where.empty()) looks_like_genome_ = genome_keys == 3 && !(seen & (1u << kFormat));
    if (walked != SUCCESS) return fail_code(walked, where.empty() ? std::string("invalid object") : fmt::format("invalid object `{}`", where));
    for (size_t k = 0; k < N; ++k)
      if (!((seen | optional) & (1u << k))) return fail_plain(fmt::format("missing field `{}`{}", names[k], in));
    return true;
  }

  bool read_string(od::value v, std::string& out, std::string_view what) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return fail_code(e, fmt::format("`{}` must be a string", what));
    out.assign(s);
    return true;
  }

  bool read_f32(od::value v, float& out, std::string_view what) {
    const std::string_view tok = trim_json_token(v.raw_json_token());
    const auto f = json_number_to_f32(tok);
    if (!f) {
      if (tok.starts_with("null")) return fail(fmt::format("null where a number is required in `{}`", what));
      if (is_json_number(tok)) return fail(fmt::format("number {} in `{}` is beyond the 32-bit float range", tok, what));
      return fail(fmt::format("expected a number in `{}`", what));
    }
    out = *f;
    return true;
  }

  bool read_opt_float(od::value v, std::optional<float>& out, std::string_view what) {
    bool null = false;
    if (v.is_null().get(null) == SUCCESS && null) {
      out.reset();
      return true;
    }
    float f = 0;
    if (!read_f32(v, f, what)) return false;
    out = f;
    return true;
  }

  // The arrays of numbers hold nearly all of a checkpoint: they are read from
  // the array's raw text in one tight loop rather than value by value.
  bool read_floats(od::value v, std::vector<float>& out, std::string_view what) {
    od::array arr;
    std::string_view raw;
    if (auto e = v.get_array().get(arr)) return fail_code(e, fmt::format("`{}` must be an array of numbers", what));
    if (auto e = arr.raw_json().get(raw)) return fail_code(e, fmt::format("invalid array `{}`", what));
    // An array read while the file streamed by hands over its values, or the
    // fault that stopped them.
    const size_t at = file_at(raw.data());
    const auto it = std::lower_bound(taken_.begin(), taken_.end(), at,
                                     [](const jsonread::TakenArray& t, size_t x) { return t.open < x; });
    if (it != taken_.end() && it->open == at) {
      if (it->fault != jsonread::ArrayFault::None)
        return fail_plain(jsonread::array_fault_text(it->fault, it->fault_number, what, it->fault_at));
      out = std::move(it->values);
      it->values = std::vector<float>();
      return true;
    }
    if (auto r = jsonread::parse_f32_array(raw, at, what, out); !r) return fail_plain(r.error());
    return true;
  }

  bool read_uint(od::value v, uint64_t& out, std::string_view what) {
    if (auto e = v.get_uint64().get(out))
      return fail_code(e, fmt::format("`{}` must be an unsigned integer", what));
    return true;
  }

  // Calls on_element(value) for each element of the array v.
  template <class F>
  bool read_elements(od::value v, std::string_view what, std::string_view expected, F&& on_element) {
    od::array arr;
    if (auto e = v.get_array().get(arr)) return fail_code(e, fmt::format("`{}` must be an array of {}", what, expected));
    const error_code walked = jsonread::for_each_element(arr, [&](od::value el) { return step(on_element(el)); });
    if (walked != SUCCESS) return fail_code(walked, fmt::format("invalid array `{}`", what));
    return true;
  }

  bool read_shape(od::value v, std::vector<size_t>& out, std::string_view what) {
    out.clear();
    return read_elements(v, what, "unsigned integers", [&](od::value el) {
      uint64_t n = 0;
      if (!read_uint(el, n, what)) return false;
      out.push_back(static_cast<size_t>(n));
      return true;
    });
  }

  // {"data": [...], "shape": [...]} in any order. The values are not checked
  // against the shape here: the load compares them with the genome's layout.
  bool read_tensor(od::value v, Tensor& t, const std::string& what) {
    static constexpr std::array<std::string_view, 2> kNames = {"data", "shape"};
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail_code(e, fmt::format("`{}` must be a tensor object", what));
    return read_members(obj, what, kNames, 0, [&](size_t k, od::value m) {
      return k == 0 ? read_floats(m, t.data, what + ".data") : read_shape(m, t.shape, what + ".shape");
    });
  }

  bool read_group(od::value v, BlockParams& g, size_t index) {
    const std::string where = fmt::format("pool[{}]", index);
    od::object obj;
    if (auto e = v.get_object().get(obj)) return fail_code(e, fmt::format("`{}` must be a group object", where));
    return read_members(obj, where, kGroupNames, 0, [&](size_t k, od::value m) {
      const std::string what = where + "." + std::string(kGroupNames[k]);
      if (k < kHeads) {
        bool ok = true;
        size_t i = 0;
        for_each_block_tensor(g, [&](const BlockTensorInfo&, auto& x) {
          if (i++ != k) return;
          if constexpr (GainArray<decltype(x)>) ok = read_floats(m, x, what);
          else ok = read_tensor(m, x, what);
        });
        return ok;
      }
      if (k == kHeads || k == kDff) {
        uint64_t n = 0;
        if (!read_uint(m, n, what)) return false;
        (k == kHeads ? g.heads : g.d_ff) = static_cast<size_t>(n);
        return true;
      }
      std::string kind;
      if (!read_string(m, kind, what)) return false;
      if (kind == "Full") g.kind = BlockKind::Full;
      else if (kind == "AttnOnly") g.kind = BlockKind::AttnOnly;
      else if (kind == "FfnOnly") g.kind = BlockKind::FfnOnly;
      else return fail(fmt::format("unknown kind \"{}\" in `{}` (expected Full, AttnOnly or FfnOnly)", kind, what));
      return true;
    });
  }

  bool read_pool(od::value v, std::vector<BlockParams>& pool) {
    pool.clear();
    return read_elements(v, "pool", "group objects", [&](od::value el) {
      pool.emplace_back();
      return read_group(el, pool.back(), pool.size() - 1);
    });
  }

  bool read_vocab(od::value v, std::vector<char32_t>& itos) {
    itos.clear();
    return read_elements(v, "vocab_itos", "strings", [&](od::value el) {
      std::string_view s;
      if (auto e = el.get_string().get(s)) return fail_code(e, "`vocab_itos` must hold strings");
      const auto cps = utf8_decode(s);
      if (cps.size() != 1)
        return fail(fmt::format("vocab_itos entry {} must be exactly one character, found {}", itos.size(), cps.size()));
      itos.push_back(cps.front());
      return true;
    });
  }

  bool read_genome(od::value v, Genome& genome) {
    od::json_type type;
    if (auto e = v.type().get(type)) return fail_code(e, "invalid `genome`");
    std::string_view raw;
    if (type == od::json_type::object) {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return fail_code(e, "invalid `genome`");
      if (auto e = obj.raw_json().get(raw)) return fail_code(e, "invalid `genome`");
    } else if (type == od::json_type::array) {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return fail_code(e, "invalid `genome`");
      if (auto e = arr.raw_json().get(raw)) return fail_code(e, "invalid `genome`");
    } else {
      return fail("`genome` must be an object");
    }
    const size_t start = file_at(raw.data());
    auto g = genome_from_json(raw);
    if (!g) return fail_plain(fmt::format("genome (starting at byte {}): {}", start, g.error()));
    genome = std::move(*g);
    return true;
  }

  od::document& doc_;
  const char* base_;
  jsonread::JsonScan& scan_;
  std::vector<jsonread::TakenArray>& taken_;  // by position in the file
  std::string error_;
  bool looks_like_genome_ = false;
};

uint64_t carried_values(const Checkpoint& ck) {
  uint64_t n = ck.embed.data.size() + ck.out_w.data.size() + ck.out_b.data.size() + ck.final_gain.size();
  for (const BlockParams& g : ck.pool)
    for_each_block_tensor(g, [&](const BlockTensorInfo&, const auto& x) { n += values_of(x).size(); });
  return n;
}

std::string shape_mismatch(std::string_view name, const std::vector<size_t>& saved, const std::vector<size_t>& want) {
  return fmt::format("checkpoint tensor '{}' has shape {} but the genome in the same file gives {}", name,
                     shape_text(saved), shape_text(want));
}

std::string count_mismatch(std::string_view name, const std::vector<size_t>& shape, size_t values) {
  return fmt::format("checkpoint tensor '{}' declares shape {} but carries {} values — the file was truncated or hand-edited",
                     name, shape_text(shape), values);
}

// The checks after parsing: the file's genome must describe the weights it
// carries. Errors do not name the file; load_checkpoint adds it.
Result<Model> layout_for(const Checkpoint& ck) {
  if (ck.format != CHECKPOINT_FORMAT)
    return err(fmt::format("unsupported checkpoint format '{}' (expected {})", ck.format, CHECKPOINT_FORMAT));
  if (auto e = validate(ck.genome)) return err(*e);
  // Ids 0 to 5 are the reserved characters every vocabulary starts with; a
  // smaller vocabulary would have the embedding read rows that do not exist.
  if (ck.genome.vocab_size < kReservedIds)
    return err(fmt::format("checkpoint vocabulary size {} cannot hold the {} reserved ids (0 to {})",
                           ck.genome.vocab_size, kReservedIds, kReservedIds - 1));

  // A corrupt or hostile genome can describe a model far larger than the file:
  // refuse before building it rather than allocate for values that are not there.
  const uint64_t expected = genome_param_values(ck.genome);
  const uint64_t carried = carried_values(ck);
  if (expected > sat_add(sat_mul(2, carried), uint64_t{1} << 20))
    return err(fmt::format("checkpoint genome describes {} parameters but the file carries only {} values — "
                           "the file is damaged or was not written for this genome",
                           expected, carried));

  // The layout the genome gives (groups, slots, spans, shapes); every parameter
  // is replaced below, so nothing is drawn for it.
  Model model = build_model_layout(ck.genome);

  if (ck.pool.size() != model.pool.size())
    return err(fmt::format("checkpoint/genome mismatch: {} param groups saved, {} expected", ck.pool.size(),
                           model.pool.size()));
  for (size_t i = 0; i < ck.pool.size(); ++i) {
    const BlockParams& saved = ck.pool[i];
    const BlockParams& want = model.pool[i];
    bool same = saved.kind == want.kind && saved.heads == want.heads && saved.d_ff == want.d_ff;
    for_each_block_tensor(saved, want, [&](const BlockTensorInfo&, const auto& s, const auto& w) {
      // The gains' lengths are checked with the value counts below.
      if constexpr (!GainArray<decltype(s)>) same = same && s.shape == w.shape;
    });
    if (!same)
      return err(fmt::format("checkpoint group {} does not match the genome in the same file: genome says {} heads / "
                             "ff {}, the saved weights are {} heads / ff {}. The genome and the weights were not "
                             "written together.",
                             i, want.heads, want.d_ff, saved.heads, saved.d_ff));
  }
  for (const auto& [name, saved, want] : {std::tuple<std::string_view, const Tensor*, const Tensor*>{"embed", &ck.embed, &model.embed},
                                         {"out_w", &ck.out_w, &model.out_w},
                                         {"out_b", &ck.out_b, &model.out_b}}) {
    if (saved->shape != want->shape) return err(shape_mismatch(name, saved->shape, want->shape));
  }
  if (ck.final_gain.size() != model.d_model)
    return err(shape_mismatch("final_gain", {ck.final_gain.size()}, {model.d_model}));
  for (const auto& [name, t] : {std::pair<std::string_view, const Tensor*>{"embed", &ck.embed},
                                {"out_w", &ck.out_w},
                                {"out_b", &ck.out_b}}) {
    if (shape_product(t->shape) != t->data.size()) return err(count_mismatch(name, t->shape, t->data.size()));
  }
  // Group tensors and gains must be complete as well, or the forward pass would
  // read past their values.
  for (size_t i = 0; i < ck.pool.size(); ++i) {
    std::string incomplete;
    for_each_block_tensor(ck.pool[i], [&](const BlockTensorInfo& info, const auto& x) {
      if (!incomplete.empty()) return;
      // A gain carries no shape of its own: it must hold d_model values.
      std::vector<size_t> shape;
      if constexpr (GainArray<decltype(x)>) shape = {model.d_model};
      else shape = x.shape;
      if (shape_product(shape) != x.size())
        incomplete = count_mismatch(fmt::format("pool[{}].{}", i, info.name), shape, x.size());
    });
    if (!incomplete.empty()) return err(incomplete);
  }
  if (ck.vocab_itos.size() != ck.genome.vocab_size)
    return err(fmt::format("checkpoint vocabulary size {} does not match model vocab {}", ck.vocab_itos.size(),
                           ck.genome.vocab_size));
  return model;
}

}  // namespace

Result<LoadedCheckpoint> load_checkpoint(const std::string& path, size_t chunk_bytes) {
  Checkpoint ck;
  {
    // The file streams through one buffer. Nesting and truncation are found on
    // the way, with the byte where reading stopped; the weight arrays, nearly
    // all of the text, are read straight into their buffers, each given the
    // room the file's genome says it holds once the genome has gone by.
    std::optional<Model> layout;
    jsonread::JsonScan scan(
        jsonread::kMaxDepth,
        [&](std::span<const jsonread::PathStep> at) -> std::optional<size_t> {
          if (!weight_path(at)) return std::nullopt;
          return layout ? layout_values(*layout, at) : 0;
        },
        [&](std::string_view name, std::string_view text) {
          if (name != "genome" || layout) return;
          // A genome that claims more values than the file can hold gives no room.
          auto g = genome_from_json(text);
          if (g && !validate(*g) && scan.expected_size() != SIZE_MAX &&
              genome_param_values(*g) <= scan.expected_size() / 2)
            layout = build_model_layout(*g);
        });
    if (auto r = jsonread::scan_file(path, scan, chunk_bytes); !r) {
      if (r.error().read) return err(fmt::format("read {}: {}", path, r.error().text));
      return err(fmt::format("parse {}: {}", path, r.error().text));
    }
    std::string& text = scan.kept();
    const size_t len = jsonread::pad(text);
    od::parser parser;
    if (auto e = parser.allocate(len, jsonread::kMaxDepth))
      return err(fmt::format("parse {}: {}", path, jsonread::message(e)));
    od::document doc;
    if (auto e = parser.iterate(text.data(), len, text.size()).get(doc))
      return err(fmt::format("parse {}: {}", path, jsonread::message(e)));
    Parser p(doc, text.data(), scan);
    if (!p.read(ck)) {
      if (p.looks_like_genome())
        return err(fmt::format("{} is a genome file (an architecture without weights), not a checkpoint; train a "
                               "model from it with `quorridge train --genome {}`",
                               path, path));
      return err(fmt::format("parse {}: {}", path, p.error()));
    }
    // The weights are in ck now; the kept text and the parser's index go here.
  }
  auto model = layout_for(ck);
  if (!model) return err(fmt::format("{}: {}", path, model.error()));

  model->embed = std::move(ck.embed);
  model->pool = std::move(ck.pool);
  model->final_gain = std::move(ck.final_gain);
  model->out_w = std::move(ck.out_w);
  model->out_b = std::move(ck.out_b);
  ck.embed = Tensor();
  ck.pool.clear();
  ck.final_gain.clear();
  ck.out_w = Tensor();
  ck.out_b = Tensor();
  return LoadedCheckpoint{std::move(*model), std::move(ck)};
}

}  // namespace q
