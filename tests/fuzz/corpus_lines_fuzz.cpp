// Corpus line files (JSON Lines or plain text): any bytes must give samples or
// an error. Small pieces and one worker make the piece boundaries fall inside
// short inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "data/samples.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A first non-blank "[" makes the file a dialogue array, which has its own target.
  size_t first = 0;
  while (first < size && std::strchr(" \t\r\n", data[first]) != nullptr && data[first] != 0) ++first;
  if (first < size && data[first] == '[') return 0;
  auto path = q::fuzz::write_input("corpus.jsonl", data, size);
  q::SampleReservoir reservoir(64);
  q::ReadOptions options;
  options.piece_bytes = 64;
  options.threads = 1;
  (void)q::read_samples(path, reservoir, options);
  return 0;
}
