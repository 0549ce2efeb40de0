#pragma once
// A small HTTP/1.1 server for the serve command. The library behind it is
// used in http_server.cpp only, so nothing else in the program includes it.
//
// Every request goes to one handler on a fixed pool of worker threads; a body
// larger than max_body is refused before the handler sees it, and a client
// that sends or reads nothing for the timeouts loses its connection, so a slow
// or vanished client holds at most one worker for that long.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

struct HttpRequest {
  std::string_view method;  // "GET", "POST", ...
  std::string_view path;    // without the query
  std::string_view body;
};

// Sends one piece of a streamed answer at once; false when the client is gone
// or did not take the bytes within the write timeout (the stream should end).
using HttpChunkWriter = std::function<bool(std::string_view)>;

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When set, the answer is streamed instead of body: called once, on the
  // request's worker thread, with the writer of its pieces.
  std::function<void(const HttpChunkWriter&)> stream;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port chosen by the system
  size_t max_body = 1 << 20;
  size_t workers = 32;
  int read_timeout_seconds = 10;
  int write_timeout_seconds = 10;
  int keep_alive_seconds = 5;
  // The body of an error answer the server gives itself (a body too large, an
  // unreadable request), by status; also used for a handler's error answers
  // that come without a body.
  std::function<std::string(int status)> error_body;
};

class HttpServer {
 public:
  HttpServer(HttpServerSettings settings, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket; the port it listens on, or why it could not.
  Result<uint16_t> bind();
  // Answers requests until stop(); returns once the workers have finished.
  void run();
  // Stops accepting; may be called from any thread, also before run().
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q
