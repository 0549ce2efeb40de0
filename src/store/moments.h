#pragma once
// The optimiser's moments of a checkpoint, kept in a file beside it
// ("{checkpoint}.moments") so that continuing the checkpoint with AdamW picks
// up where the run that wrote it stopped. The checkpoint itself is unchanged;
// a checkpoint without this file continues with fresh moments.
//
// Layout (little-endian): the 8-byte tag "QRMOM001", the parameter count (u64),
// the updates applied (u64), beta1^steps and beta2^steps (f64 bits), a
// fingerprint of the weights the moments belong to (u64), then the first
// moments and the second moments (f32 each, in the order of for_each_param).
// The fingerprint ties the file to one set of weights: a checkpoint rewritten
// without it (or replaced by another run) no longer matches.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "engine/model.h"

namespace q {

// "{checkpoint}.moments".
std::string moments_path(const std::string& checkpoint_path);

// FNV-1a over the bit patterns of every parameter, in the order of for_each_param.
uint64_t weights_fingerprint(const Model& model);

// Writes the moments of these weights atomically beside the checkpoint
// ("create dir ..."/"write ..." errors of the atomic writer).
Result<void> save_moments(const std::string& checkpoint_path, const Model& weights, const AdamMoments& moments);

// Why the moments beside a checkpoint cannot be used.
enum class MomentsMissing { NoFile, Unreadable, OtherWeights };
struct MomentsLoad {
  std::optional<AdamMoments> moments;  // set when the file matches the weights
  MomentsMissing why = MomentsMissing::NoFile;
  std::string detail;                  // the reason for Unreadable
};

// Reads the moments beside the checkpoint for these (loaded) weights. The file
// size is checked against the model before anything is allocated.
MomentsLoad load_moments(const std::string& checkpoint_path, const Model& weights);

}  // namespace q
