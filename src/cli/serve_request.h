#pragma once
// The request bodies serve reads: a completion (a prompt) or a chat
// completion (a list of messages, turned into continuation text the way chat
// builds its context), with the sampling settings a client may give. Every
// reading problem is an answer for the client: a status and a message.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

// The caps on what one request may ask for.
struct RequestLimits {
  size_t max_prompt_bytes = 16 * 1024;
  uint64_t max_tokens = 2048;
  size_t max_stops = 4;
  size_t max_stop_bytes = 64;
  size_t max_messages = 256;
};

struct CompletionRequest {
  bool chat = false;
  // The text the model continues.
  std::string prompt;
  bool stream = false;
  std::optional<uint64_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint64_t> top_k;
  std::optional<float> repetition_penalty;
  std::optional<uint64_t> seed;
  // Texts that end the generation where they first appear (left out of it).
  std::vector<std::string> stop;
};

// A request the service refuses: the HTTP status, the message, and the
// member it concerns (empty when none).
struct RequestError {
  int status = 400;
  std::string message;
  std::string param;
};

// Reads a request body. Unknown members are ignored (clients send settings this
// model has no use for); a repeated member, a wrong type, a value out of range
// or text past the limits is an error.
std::expected<CompletionRequest, RequestError> read_completion_request(std::string_view body, bool chat,
                                                                       const RequestLimits& limits);

}  // namespace q
