#pragma once
// The metrics record of a run: JSON Lines, one object per line with a "type"
// member, appended as the run goes and handed to the system line by line, so
// that a run killed at any moment leaves a file whose every complete line is a
// record. train writes "run", "progress", "validation", "sample" and "summary"
// lines; evolve writes "run", "noise", "individual", "generation" and
// "summary" lines, and a budgeted search "budget", "rung" and "verdict" lines
// besides (its rungs and final seeds are its "generation" lines). A file may hold several runs one after the other; each
// starts with its "run" line.
//
// The reader takes such a file back for plotting: the series of the last run
// in it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"
#include "platform/fs.h"

namespace q {

// One line being written: the JsonWriter of an object whose "type" member is
// already there. end() closes the object and appends the line.
class MetricsLog;
class MetricsLine {
 public:
  JsonWriter& w() { return writer_; }
  MetricsLine(const MetricsLine&) = delete;
  MetricsLine& operator=(const MetricsLine&) = delete;
  ~MetricsLine();

 private:
  friend class MetricsLog;
  MetricsLine(MetricsLog& log, std::string_view type);
  MetricsLog& log_;
  std::string text_;
  JsonWriter writer_;
};

class MetricsLog {
 public:
  // Opens (creating when missing, appending when present) the record at path;
  // "{path}: {system error}" on failure.
  static Result<MetricsLog> open(const std::filesystem::path& path);

  // Starts a line of the given type; it is written when the returned object
  // goes out of scope:  { auto l = log.line("progress"); l.w().key("step").uint(n); }
  MetricsLine line(std::string_view type) { return MetricsLine(*this, type); }

  // The first write error, if one happened (later lines are then dropped, the
  // run goes on).
  const std::optional<std::string>& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  friend class MetricsLine;
  MetricsLog(AppendFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  void append(std::string_view line);

  AppendFile file_;
  std::string path_;
  std::optional<std::string> error_;
  bool fresh_line_ = false;  // the next line starts with a line break
};

// ---- the records, one writer each ----
// Every line type with its members in their written order; the member names
// of the record are spelled only in metrics_log.cpp, beside the reader.

// train: the run's settings, first line of each run.
struct TrainRunRecord {
  std::string started;  // local timestamp
  std::string dataset;
  std::string arch;     // display of the architecture
  uint64_t params = 0;
  std::string device;
  uint64_t steps = 0, batch = 0, seq = 0;
  float lr = 0;
  uint64_t eval_every = 0;
};
// train: a step's loss and speed.
struct ProgressRecord {
  uint64_t step = 0, total = 0;
  float loss = 0, lr = 0, steps_per_s = 0, tokens_per_s = 0, elapsed = 0;
};
// train: one validation.
struct ValidationRecord {
  uint64_t step = 0, total = 0;
  float val_loss = 0, ppl = 0, loss = 0, lr = 0;
  bool best = false;
  float tokens_per_s = 0, elapsed = 0, seconds = 0;
};
// train: a greedy continuation shown at a validation.
struct SampleRecord {
  uint64_t step = 0;
  std::string prompt, text;
};
// train: the run's end.
struct TrainSummaryRecord {
  uint64_t steps = 0, total = 0;
  std::optional<float> best_val_loss;
  uint64_t best_step = 0;
  bool interrupted = false;
  float elapsed = 0, validation_seconds = 0, steps_per_s = 0, tokens_per_s = 0;
  std::string output;
  // The steps' arithmetic rate (the model's operations per step over the time
  // the steps took, validations left out), and on the CPU its share of what
  // the products can reach on every worker, measured at the end of the run.
  std::optional<float> gflops, peak_share;
};
// evolve: the search's settings, first line of each run.
struct EvolveRunRecord {
  std::string started, dataset;
  uint64_t pop = 0, gens = 0, elite = 0, steps = 0, seed = 0;
  float lr = 0, lambda = 0;
  uint64_t pool_train = 0, pool_val = 0;
};
// evolve: one individual scored.
struct IndividualRecord {
  uint64_t generation = 0, index = 0, id = 0;
  std::optional<uint64_t> parent;
  std::optional<std::string> mutation;
  std::string tree;
  uint64_t params = 0;
  float complexity = 0;
  std::optional<float> fitness, val_loss;
  float seconds = 0;
};
// evolve: the noise floor measured before the first generation.
struct NoiseRecord {
  uint64_t genome = 0;
  float first = 0, repeat = 0, floor = 0, untrained = 0, seconds = 0;
};
// evolve: one generation ranked.
struct GenerationMetrics {
  uint64_t generation = 0;
  float best = 0, mean = 0, median = 0;
  uint64_t best_id = 0;
  std::string tree;
  float seconds = 0, elapsed = 0;
};
// evolve: the search's end.
struct EvolveSummaryRecord {
  uint64_t evaluations = 0, best_id = 0;
  std::optional<float> best_fitness, best_val_loss;
  bool stopped = false;
  float elapsed = 0;
};

// evolve --budget: the compute the budget was converted to.
struct BudgetRecord {
  std::string text;             // the budget as given
  uint64_t flops = 0;           // the whole search's compute
  uint64_t flops_per_second = 0;  // the measured rate (0: given in steps)
  std::vector<uint64_t> rung_counts, rung_flops;
  uint64_t final_flops = 0;
  uint64_t default_step_flops = 0;  // one step of the default architecture
  uint64_t workers = 0;             // models trained side by side when the rate was measured
};
// evolve --budget: one rung scored, with the rank correlation of the scores
// its candidates had on the rung before against theirs here (none on the
// first rung, or with too few candidates to rank).
struct RungRecord {
  uint64_t rung = 0, count = 0, flops = 0;
  float best = 0, median = 0;
  uint64_t best_id = 0;
  std::optional<float> correlation;
  float share = 0;  // of the whole compute
  float seconds = 0;
};
// evolve --budget: the champion against the default architecture at the final budget.
struct VerdictRecord {
  std::string verdict;  // "beats", "ties" or "loses"
  uint64_t champion_id = 0;
  std::string champion_tree;
  std::string champion_genome;  // its genome file's text, with the recipe
  uint64_t champion_step_flops = 0, default_step_flops = 0;
  std::vector<float> champion_losses, default_losses;  // per seed
  float mean = 0, spread = 0;  // champion − default
  float noise = 0;             // pooled spread of one training over the seeds
  std::optional<float> correlation;  // the last rung's scores against the final means
  uint64_t final_flops = 0;
};

// Appends the record as one line of its type ("run", "progress", …).
void write_record(MetricsLog& log, const TrainRunRecord& r);
void write_record(MetricsLog& log, const ProgressRecord& r);
void write_record(MetricsLog& log, const ValidationRecord& r);
void write_record(MetricsLog& log, const SampleRecord& r);
void write_record(MetricsLog& log, const TrainSummaryRecord& r);
void write_record(MetricsLog& log, const EvolveRunRecord& r);
void write_record(MetricsLog& log, const IndividualRecord& r);
void write_record(MetricsLog& log, const NoiseRecord& r);
void write_record(MetricsLog& log, const GenerationMetrics& r);
void write_record(MetricsLog& log, const EvolveSummaryRecord& r);
void write_record(MetricsLog& log, const BudgetRecord& r);
void write_record(MetricsLog& log, const RungRecord& r);
void write_record(MetricsLog& log, const VerdictRecord& r);

// ---- reading ----

struct TrainPoint {
  uint64_t step = 0;
  float value = 0;
};

struct GenerationPoint {
  uint64_t generation = 0;
  float best = 0;
  float mean = 0;
};

// The plottable series of the last run of a record.
struct MetricsSeries {
  std::string command;                  // "train" or "evolve"
  std::vector<TrainPoint> train_loss;   // progress lines
  std::vector<TrainPoint> val_loss;     // validation lines
  std::vector<GenerationPoint> generations;
  uint64_t records = 0;                 // lines of the run that went into the series
  // Points read for each series; a long series keeps an even selection of
  // them (and always its last) in the vectors above.
  uint64_t train_total = 0, val_total = 0, generation_total = 0;
  // Lines of the file that were skipped, each said in a sentence.
  std::vector<std::string> notes;
};

// Reads the record, streaming it in bounded memory. Errors name the line
// ("第 3 行：…") and the member; a last line without its line break (a run
// killed while writing it) is left out, and so is a damaged line that ends a
// run (another run follows it), with a note. A file without any run, or whose
// last run has nothing to plot, is an error too.
Result<MetricsSeries> read_metrics(const std::filesystem::path& path);
// The same over text already read (for tests and fuzzing).
Result<MetricsSeries> parse_metrics(std::string_view text);

}  // namespace q
