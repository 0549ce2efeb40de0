// The HTTP server over cpp-httplib: every method and path goes to the one
// handler; the library's own limits (body size, timeouts, worker count) are
// set from the settings.
#include "platform/http_server.h"

#include <httplib.h>

#include <fmt/format.h>

namespace q {

struct HttpServer::Impl {
  HttpServerSettings settings;
  HttpHandler handler;
  httplib::Server server;
  bool bound = false;
  socket_t listening = INVALID_SOCKET;
};

namespace {

void answer(const HttpHandler& handler, const httplib::Request& req, httplib::Response& res) {
  HttpResponse r = handler(HttpRequest{req.method, req.path, req.body});
  res.status = r.status;
  if (!r.stream) {
    res.set_content(std::move(r.body), r.content_type.c_str());
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  auto stream = std::make_shared<std::function<void(const HttpChunkWriter&)>>(std::move(r.stream));
  res.set_chunked_content_provider(r.content_type, [stream](size_t, httplib::DataSink& sink) {
    bool open = true;
    (*stream)([&](std::string_view bytes) {
      if (open && !sink.write(bytes.data(), bytes.size())) open = false;
      return open;
    });
    if (open) sink.done();
    // A closed stream ends the connection instead of leaving the reply unfinished.
    return open;
  });
}

}  // namespace

HttpServer::HttpServer(HttpServerSettings settings, HttpHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->handler = std::move(handler);
  httplib::Server& s = impl_->server;
  const HttpServerSettings& set = impl_->settings;
  const size_t workers = set.workers == 0 ? 1 : set.workers;
  s.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  s.set_payload_max_length(set.max_body);
  s.set_read_timeout(set.read_timeout_seconds, 0);
  s.set_write_timeout(set.write_timeout_seconds, 0);
  s.set_keep_alive_timeout(set.keep_alive_seconds);
  // The library listens with a queue of 5 pending connections, which a burst of
  // clients overflows (their connections then wait a second for the retry);
  // the socket is remembered here so that bind() can lengthen the queue.
  s.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    impl_->listening = sock;
  });
  auto route = [this](const httplib::Request& req, httplib::Response& res) { answer(impl_->handler, req, res); };
  s.Get(".*", route);
  s.Post(".*", route);
  s.Put(".*", route);
  s.Patch(".*", route);
  s.Delete(".*", route);
  s.Options(".*", route);
  s.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || !impl_->settings.error_body) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(impl_->settings.error_body(res.status), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

HttpServer::~HttpServer() {
  stop();
}

Result<uint16_t> HttpServer::bind() {
  httplib::Server& s = impl_->server;
  const HttpServerSettings& set = impl_->settings;
  int port = set.port;
  if (set.port == 0) {
    port = s.bind_to_any_port(set.host);
    if (port < 0) return err(fmt::format("cannot listen on {}", set.host));
  } else if (!s.bind_to_port(set.host, set.port)) {
    return err(fmt::format("cannot listen on {}:{}", set.host, set.port));
  }
  if (impl_->listening != INVALID_SOCKET) ::listen(impl_->listening, SOMAXCONN);
  impl_->bound = true;
  return static_cast<uint16_t>(port);
}

void HttpServer::run() {
  if (impl_->bound) impl_->server.listen_after_bind();
}

void HttpServer::stop() {
  impl_->server.stop();
}

}  // namespace q
