#pragma once
// The training recipe a genome file may carry beside the architecture: the
// settings its architecture was chosen with (optimiser, peak learning rate,
// batch and window), so that training the file's architecture repeats them.
// It is one extra member, "recipe", of the genome object; the genome readers
// skip members they do not know, so every reader of genome files still reads
// such a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "genome/genome.h"

namespace q {

struct GenomeRecipe {
  std::string optim;  // "sgd" or "adamw"
  float lr = 0;       // peak learning rate
  uint64_t batch = 0; // windows per step
  uint64_t seq = 0;   // window length

  bool operator==(const GenomeRecipe&) const = default;
};

// The genome file's text: the genome's pretty form, with the recipe as its
// last member when there is one (without it, exactly to_json_pretty).
std::string genome_file_json(const Genome& g, const std::optional<GenomeRecipe>& recipe);

// The recipe of a genome file's text (which genome_from_json accepts); none
// when the file has no "recipe" member. An error names what is wrong with it.
Result<std::optional<GenomeRecipe>> recipe_from_genome_json(std::string_view text);

}  // namespace q
