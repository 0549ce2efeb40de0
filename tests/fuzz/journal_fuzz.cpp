// The journal of an evolve search: any bytes must give a journal or a refusal,
// never a crash. The checksum would stop most mutations at the envelope, so
// each input is also read a second time with its checksum made to match.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "evolve/journal.h"

namespace {

// The input's "state" text, when it has the envelope's shape, sealed with a
// matching checksum.
std::string resealed(std::string_view text) {
  const size_t at = text.find(",\"state\":");
  if (at == std::string_view::npos || text.empty() || text.back() != '}') return std::string(text);
  const std::string_view state = text.substr(at + 9, text.size() - at - 10);
  return fmt::format(R"({{"format":"quorridge-evolve-journal","version":1,"checksum":"{}","state":{}}})",
                     q::journal_checksum(state), state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& input : {std::string(text), resealed(text)}) {
    auto j = q::parse_journal(input);
    if (j) (void)q::journal_json(*j);
  }
  return 0;
}
