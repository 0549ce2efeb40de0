#pragma once
// The checkpoint file: one compact JSON object holding a model's genome, every
// parameter, the character vocabulary, the dataset name and the validation
// loss of these weights.
//
// Files are written through the atomic writer (a temporary file beside the
// target, renamed over it when complete), streaming the JSON text so that it is
// never held in memory as a whole. Reading streams the file through a buffer
// in one pass; every parameter read must match the layout the file's genome gives.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/model.h"
#include "engine/tensor.h"
#include "genome/genome.h"
#include "store/json_scan.h"

namespace q {

inline constexpr std::string_view CHECKPOINT_FORMAT = "quorridge-checkpoint-v1";

struct Checkpoint {
  std::string format;
  Genome genome;
  Tensor embed;                     // [V, d]
  std::vector<BlockParams> pool;    // the model's parameter groups, in order
  std::vector<float> final_gain;    // d values
  Tensor out_w;                     // [d, V]
  Tensor out_b;                     // [V]
  std::vector<char32_t> vocab_itos; // the vocabulary in id order
  std::string dataset;
  std::optional<float> val_loss;    // none when absent or not finite
  std::string note;                 // "d_model=.. vocab=.. pool=.. slots=.. dataset=.."
};

// The loaded model and the file's metadata. The parameters live in the model
// only: the checkpoint's embed, pool, final_gain, out_w and out_b are left empty.
struct LoadedCheckpoint {
  Model model;
  Checkpoint checkpoint;
};

// "d_model={} vocab={} pool={} slots={} dataset={}".
std::string checkpoint_note(const Model& model, size_t vocab_entries, std::string_view dataset);

// A checkpoint of the model's current parameters (copied).
Checkpoint checkpoint_from_model(const Genome& genome, const Model& model, std::span<const char32_t> itos,
                                 std::string_view dataset, std::optional<float> val_loss);

// Writes the checkpoint to path atomically. Errors: "create dir {dir}: {error}",
// "write {path}: {error}"; the previous file under path is then left intact.
Result<void> write_checkpoint(const std::string& path, const Checkpoint& ck);

// Writes the same JSON straight from the model, with the same errors.
Result<void> save_checkpoint(const std::string& path, const Model& model, const Genome& genome,
                             std::span<const char32_t> itos, std::string_view dataset,
                             std::optional<float> val_loss);

// Reads a checkpoint and rebuilds its model from the file's genome. The file
// streams through a buffer of chunk_bytes (tests use small ones): memory holds
// the weights and the rest of the text (genome, vocabulary, names), never the
// whole file.
Result<LoadedCheckpoint> load_checkpoint(const std::string& path, size_t chunk_bytes = jsonread::kScanChunkBytes);

}  // namespace q
