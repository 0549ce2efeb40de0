#pragma once
// Sample texts from corpus files (a record's text without its White_Space):
// the reservoir that keeps an even sample of a stream, the streaming readers
// for line files (JSON Lines or plain text) and dialogue-array JSON, and the
// memory-budget estimate.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/rng.h"

namespace q {

// Every reservoir starts from this seed, so repeated loads of one file keep the same samples.
inline constexpr uint64_t SAMPLE_SEED = 0x5EED1234ABCD0001ull;
// Shortest sample, in characters.
inline constexpr std::size_t MIN_SAMPLE_CHARS = 4;
// A line file that has offered no sample within this many lines is rejected.
inline constexpr std::size_t SAMPLE_PROBE_LINES = 5000;
// Longest dialogue-array element (and longest line) accepted, in bytes.
inline constexpr std::size_t MAX_ELEMENT_BYTES = 8 * 1024 * 1024;
// Bytes of the training file looked at by the memory estimate.
inline constexpr std::size_t ESTIMATE_HEAD_BYTES = 256 * 1024;

// A fixed-size uniform sample of a stream of samples. While fewer than
// capacity samples are kept each new one is appended; afterwards the n-th
// sample offered replaces a uniformly drawn slot j of [0, n) when j < capacity.
class SampleReservoir {
 public:
  explicit SampleReservoir(std::size_t capacity);  // capacity 0 is taken as 1

  void offer(std::string sample);
  // Two-step offer for readers that know a sample qualifies before building
  // its text: counts it and returns the slot it takes, or none when it is
  // discarded. The caller then hands the text to place().
  std::optional<std::size_t> admit();
  void place(std::size_t slot, std::string sample);
  // The slot the next admitted sample will take, without counting it: the
  // draw is made once and kept for that sample, so looking ahead does not
  // change which samples are kept.
  std::optional<std::size_t> peek_slot();

  // Whether samples keep the space character (U+0020) when their White_Space
  // is removed; set before reading.
  bool keep_spaces = false;
  // Spaces and other characters of the admitted samples' texts before the
  // White_Space removal, to tell word-separated text from unsegmented text.
  std::size_t spaces_seen = 0;
  std::size_t chars_seen = 0;

  std::size_t capacity() const { return capacity_; }
  std::size_t seen() const { return seen_; }
  const std::vector<std::string>& kept() const { return kept_; }
  std::vector<std::string> take_kept() { return std::move(kept_); }

 private:
  static constexpr std::size_t kNoSlot = SIZE_MAX;  // a draw that discards the sample
  // The slot of sample seen_ + 1, drawing from the generator once the reservoir is full.
  std::size_t draw_slot();

  InitRng rng_;
  std::size_t capacity_;
  std::size_t seen_ = 0;
  std::vector<std::string> kept_;
  bool drawn_ = false;  // next_slot_ holds the draw for sample seen_ + 1
  std::size_t next_slot_ = kNoSlot;
};

// The text of one JSON object record (instruction/input/output, else "text",
// else "sentence"), before whitespace removal; none when the text is not a
// JSON object or has no such text.
std::optional<std::string> sample_from_object(std::string_view object_json);

// How a line file is read: it is cut into pieces of whole lines that workers
// classify side by side while the samples are still offered in file order, so
// neither setting changes the result.
struct ReadOptions {
  // Bytes gathered (in reads of 8 KiB) before a piece is handed to a worker.
  std::size_t piece_bytes = std::size_t{1} << 20;
  // Workers; 0 means QUORRIDGE_THREADS when set, else one per logical processor.
  std::size_t threads = 0;
};

// Offers every sample of one corpus file to the reservoir. A file whose first
// non-blank byte is "[" is read as a dialogue array, anything else as lines.
Result<void> read_samples(const std::filesystem::path& path, SampleReservoir& reservoir,
                          const ReadOptions& options = {});

// Typical record size in bytes, estimated from the head of a file (512 when
// the file cannot be read or is empty).
uint64_t estimate_record_bytes(const std::filesystem::path& path);
// The number of training samples a load keeps: max_samples when non-zero,
// else as many records of record_bytes as the memory budget holds once cut
// into windows of window_len tokens (at least 1).
std::size_t sample_limit(std::size_t max_samples, uint64_t memory_budget, uint64_t record_bytes,
                         std::size_t window_len);

}  // namespace q
