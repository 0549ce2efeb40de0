#pragma once
// serve's answers: the routes of the completions API over one loaded model.
// Kept apart from the command so that the routing can be driven without a
// socket.
#include <atomic>
#include <cstdint>
#include <string>

#include "cli/generation.h"
#include "cli/serve_request.h"
#include "platform/http_server.h"

namespace q {

struct ServeState {
  const Generator* generator = nullptr;
  std::string model_id;  // the checkpoint's file name
  int64_t created = 0;   // seconds since 1970 when the service started
  RequestLimits limits;
  // Raised when the service stops: running generations end at their next character.
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> characters{0};
};

// The answer to one request (GET /, /health, /v1/models; POST /v1/completions,
// /v1/chat/completions; a JSON error otherwise).
HttpResponse serve_request(ServeState& state, const HttpRequest& request);

// The JSON error body of the API for a status and message.
std::string api_error_body(int status, std::string_view message, std::string_view param = {});

// The page of GET /: HTML with its style and script inline.
std::string_view serve_page();

}  // namespace q
