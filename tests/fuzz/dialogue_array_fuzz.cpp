// Corpus files holding one JSON array of dialogues: any bytes after the
// opening "[" must give samples or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "data/samples.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = "[";
  text.append(reinterpret_cast<const char*>(data), size);
  auto path = q::fuzz::write_input("dialogues.json", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  q::SampleReservoir reservoir(64);
  (void)q::read_samples(path, reservoir, {});
  return 0;
}
