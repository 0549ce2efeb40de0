// Checkpoint files: any bytes must load as a model or give an error.
#include <cstddef>
#include <cstdint>

#include "input_file.h"
#include "store/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto path = q::fuzz::write_input("checkpoint.json", data, size);
  (void)q::load_checkpoint(path.string());
  return 0;
}
