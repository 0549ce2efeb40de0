/*
 * Writes a genome file with an optional training recipe and reads that recipe back.
 * genome_file_json puts the genome's members and then a "recipe" object into one pretty JsonWriter
 * object. recipe_from_genome_json reparses the text with simdjson on-demand, finds "recipe" in any
 * position and checks each of its members. The genome itself is not checked here; genome_from_json
 * reads that part separately.
 */
#include "genome/genome_recipe.h"

#include <cmath>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/json_number.h"
#include "core/json_writer.h"

namespace q {

namespace {
namespace od = simdjson::ondemand;
}

std::string genome_file_json(const Genome& g, const std::optional<GenomeRecipe>& recipe) {
  std::string out;
  JsonWriter w(out, JsonWriter::Style::Pretty);
  w.begin_object();
  write_genome_members(w, g);
  if (recipe) {
    w.key("recipe").begin_object();
    w.key("optim").string(recipe->optim).key("lr").f32(recipe->lr);
    w.key("batch").uint(recipe->batch).key("seq").uint(recipe->seq);
    w.end_object();
  }
  w.end_object();
  // Writing into a std::string is not expected to fail, so a failure stops the program instead of
  // returning an error.
  if (!w.finish()) fatal("genome json: writing into a string failed");
  return out;
}

Result<std::optional<GenomeRecipe>> recipe_from_genome_json(std::string_view text) {
  // simdjson needs padding after the text, hence the padded copy.
  const simdjson::padded_string padded(text);
  od::parser parser;
  od::document doc;
  od::object top;
  // A text that is not an object yields no recipe rather than an error, leaving that complaint to
  // the genome reader.
  if (parser.iterate(padded).get(doc) || doc.get_object().get(top)) return std::nullopt;  // no object: no recipe
  od::value v;
  // The lookup finds "recipe" wherever it sits among the genome's members.
  const auto found = top.find_field_unordered("recipe").get(v);
  if (found == simdjson::NO_SUCH_FIELD) return std::nullopt;
  od::object obj;
  if (found || v.get_object().get(obj)) return err("`recipe` must be an object");
  GenomeRecipe r;
  // Flags for optim, lr, batch and seq in that order. A repeated member passes again and the later
  // value wins.
  bool seen[4] = {false, false, false, false};
  for (auto field : obj) {
    std::string_view key;
    od::value x;
    if (field.unescaped_key().get(key) || field.value().get(x)) return err("invalid `recipe`");
    if (key == "optim") {
      std::string_view s;
      if (x.get_string().get(s) || (s != "sgd" && s != "adamw"))
        return err("`recipe.optim` must be \"sgd\" or \"adamw\"");
      r.optim = std::string(s);
      seen[0] = true;
    } else if (key == "lr") {
      // The rate is read from its own token text rather than from a parsed double, and it must be
      // finite and above zero.
      std::string_view tok = trim_json_token(x.raw_json_token());
      const auto f = json_number_to_f32(tok);
      if (!f || !std::isfinite(*f) || *f <= 0.0f) return err("`recipe.lr` must be a positive number");
      r.lr = *f;
      seen[1] = true;
    } else if (key == "batch" || key == "seq") {
      uint64_t n = 0;
      // The allowed range is 1 to 2^20 (1048576); zero, larger values, negatives and non-integers
      // all fail.
      if (x.get_uint64().get(n) || n == 0 || n > (uint64_t{1} << 20))
        return err(fmt::format("`recipe.{}` must be a positive integer", key));
      (key == "batch" ? r.batch : r.seq) = n;
      seen[key == "batch" ? 2 : 3] = true;
    }  // other members are left for later versions
  }
  for (bool s : seen)
    if (!s) return err("`recipe` needs optim, lr, batch and seq");
  // seq = 1 passes the range check above but fails here.
  if (r.seq < 2) return err("`recipe.seq` must be at least 2");
  return r;
}

}  // namespace q
