// Checkpoint files: any bytes must load as a model or give an error. A model
// that loads must take the reserved ids (0 to 5), which every encoded text
// may hold, through a forward pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/model.h"
#include "input_file.h"
#include "store/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = q::fuzz::write_input("checkpoint.json", data, size);
  auto loaded = q::load_checkpoint(path.string());
  if (!loaded) return 0;
  const size_t window = std::min<uint64_t>(loaded->checkpoint.genome.max_seq, 6);
  if (window == 0) return 0;
  std::vector<size_t> tokens(window);
  for (size_t i = 0; i < window; ++i) tokens[i] = i;
  (void)q::forward(loaded->model, tokens);
  return 0;
}
