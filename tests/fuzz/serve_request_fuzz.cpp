// serve's request bodies: the first byte chooses a completion (even) or a chat
// completion (odd), the rest is the body. Any body gets a request or an error
// answer, and an accepted request stays within the caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/serve_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool chat = (data[0] & 1) != 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Small caps, so that the fuzzer reaches them.
  q::RequestLimits limits;
  limits.max_prompt_bytes = 64;
  limits.max_tokens = 100;
  limits.max_stops = 2;
  limits.max_stop_bytes = 8;
  limits.max_messages = 4;
  const auto r = q::read_completion_request(body, chat, limits);
  if (!r) {
    if (r.error().status < 400 || r.error().status > 499 || r.error().message.empty()) std::abort();
    return 0;
  }
  if (r->prompt.size() > limits.max_prompt_bytes || r->stop.size() > limits.max_stops) std::abort();
  if (r->max_tokens && *r->max_tokens > limits.max_tokens) std::abort();
  for (const auto& s : r->stop)
    if (s.empty() || s.size() > limits.max_stop_bytes) std::abort();
  return 0;
}
