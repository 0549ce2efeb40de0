#pragma once
// Reading a genome file's text, refusing files far larger than any genome:
// the training run reads its architecture from it, and the train command the
// recipe the file may carry.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace q {

inline constexpr uint64_t kMaxGenomeFileBytes = uint64_t{64} << 20;

// The whole file ("read {path}: ..." when it cannot be read or is too large).
Result<std::string> read_genome_text(const std::string& path);

}  // namespace q
