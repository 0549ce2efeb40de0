#pragma once
// The stages of a training run before its first step, in the order the train
// command calls them: the architecture source, the window checks, the corpus,
// the model and the backend. Each returns its result or the message that ends
// the run; the command shows what each stage found.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/device_choice.h"
#include "backend/step_backend.h"
#include "core/error.h"
#include "data/corpus.h"
#include "data/dataset.h"
#include "engine/model.h"
#include "genome/genome.h"
#include "store/checkpoint.h"
#include "train/train.h"

namespace q {

// Where the architecture comes from: a checkpoint to continue, a genome file,
// or the seed architecture of the options. A checkpoint wins over a genome.
enum class TrainSource { Checkpoint, GenomeFile, Seed };
TrainSource train_source(const TrainArgs& args);

struct Architecture {
  TrainSource source = TrainSource::Seed;
  Genome genome;
  std::optional<LoadedCheckpoint> loaded;  // the continued checkpoint
};

// Loads the checkpoint, reads the genome file or builds the seed genome.
Result<Architecture> load_architecture(const TrainArgs& args);

// The corpus a continued run takes when no --data names one: the corpus the
// checkpoint was trained on when it can still be found, else the first
// dataset (its error when there is none).
struct ContinuedCorpus {
  std::string name;
  bool own = true;  // the checkpoint's corpus; false: it was not found
};
Result<ContinuedCorpus> continued_corpus(const Architecture& arch);

// Shares of a corpus's characters unknown to a continued checkpoint above
// this stop the run before its first step: a loss taken mostly on the unknown
// id says nothing about the text, yet it would be reported as the best.
inline constexpr double UNKNOWN_REFUSE_SHARE = 0.5;
Result<void> check_known_share(const Corpus& corpus, const Architecture& arch);

// The genome must be valid and the window length and batch within bounds.
Result<void> check_run_shape(const TrainArgs& args, const Genome& genome);

// The run's corpus: the synthetic one for "toy", else the named dataset, reusing
// a continued checkpoint's vocabulary. on_large_scan sees the dataset first when
// reading it takes long enough to say so.
Result<Corpus> load_training_corpus(const TrainArgs& args, const Architecture& arch,
                                    const std::function<void(const DatasetInfo&)>& on_large_scan);

// Fits the genome to the corpus (vocabulary size, window length) and builds the
// model: the checkpoint's weights when continuing, else fresh ones.
Result<Model> build_run_model(const TrainArgs& args, Architecture& arch, const Corpus& corpus);

// A line saying how long a step of this genome's model will take when that is
// long enough to matter (an estimate from its operation count), or none.
std::optional<std::string> slow_step_note(const TrainArgs& args, const Genome& genome, uint64_t vocab_size,
                                          uint64_t total_steps);

// The backend for the run from the device choice: the GPU trainer when chosen,
// else the CPU engine on the model. With --gpu-only every fallback is an error.
Result<std::unique_ptr<StepBackend>> training_backend(const TrainArgs& args, Model model, DeviceChoice& choice);

}  // namespace q
