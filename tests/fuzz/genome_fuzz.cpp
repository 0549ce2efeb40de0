// Genome files and transform trees as given by users: any text must give a
// genome or an error, never a crash, and an accepted genome must survive its
// own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "genome/genome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto genome = q::genome_from_json(text)) {
    auto again = q::genome_from_json(q::to_json(*genome));
    if (!again) std::abort();  // the writer produced a form the reader refuses
  }
  (void)q::spec_from_json(text);
  return 0;
}
