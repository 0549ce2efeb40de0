// The score cache of a models folder and the quick score read of a model file:
// any bytes in either must give an empty cache or a score, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "input_file.h"
#include "store/model_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = q::fuzz::write_input(q::kIndexFileName, data, size);
  auto cache = q::ModelIndex::load(index.parent_path().string());
  for (const auto& [name, entry] : cache.entries()) {
    if (entry.root_json) (void)entry.root_json->size();
  }
  (void)q::read_score(index.string());
  return 0;
}
