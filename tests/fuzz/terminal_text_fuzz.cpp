// Text from outside shown on a terminal: whatever the bytes, what comes out of
// terminal_text holds no control character, C1 control or bidirectional
// override, is valid UTF-8, and passes through a second time unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool keep = size > 0 && (data[0] & 1);
  const std::string out = q::terminal_text(in, keep);
  if (q::utf8_encode(q::utf8_decode(out)) != out) __builtin_trap();
  for (char32_t cp : q::utf8_decode(out)) {
    const bool allowed_break = keep && (cp == '\n' || cp == '\t');
    if ((cp < 0x20 && !allowed_break) || (cp >= 0x7F && cp <= 0x9F) ||
        (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      __builtin_trap();
  }
  if (q::terminal_text(out, keep) != out) __builtin_trap();
  return 0;
}
