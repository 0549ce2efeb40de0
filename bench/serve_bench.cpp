// What serve adds to a completion: short streamed completions (8 characters,
// temperature 0.8, top-k 20) through the HTTP service on the loopback address,
// against the same generation called in-process, as sample runs it, with 1, 8
// and 32 concurrent clients. Prints one JSON object per client count: requests
// per second and the mean time to the first character, both ways, and their
// differences per request. The model is a d_model 64, 2-layer model of the
// bench's own alphabet (random weights; only the work per character counts).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/generation.h"
#include "cli/serve_api.h"
#include "engine/model.h"
#include "genome/genome.h"
#include "platform/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTokens = 8;
const char* const kBody = R"({"prompt":"hello","max_tokens":8,"stream":true})";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Figures {
  double requests_per_second = 0;
  double first_char_ms = 0;
  double request_ms = 0;
};

// Runs clients threads, each repeating one request for the given time; a
// request reports the seconds to its first character or a negative number on
// failure.
template <class Request>
Figures measure(size_t clients, double seconds, Request request) {
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<double> first(clients, 0.0), whole(clients, 0.0);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      while (since(start) < seconds) {
        const auto t = Clock::now();
        const double f = request();
        if (f < 0) {
          ++failed;
          continue;
        }
        first[c] += f;
        whole[c] += since(t);
        ++done;
      }
    });
  for (auto& t : threads) t.join();
  const double elapsed = since(start);
  if (failed) std::fprintf(stderr, "serve_bench: %llu requests failed\n", static_cast<unsigned long long>(failed.load()));
  double f = 0, w = 0;
  for (size_t c = 0; c < clients; ++c) {
    f += first[c];
    w += whole[c];
  }
  const double n = static_cast<double>(std::max<uint64_t>(done.load(), 1));
  return {static_cast<double>(done.load()) / elapsed, f / n * 1e3, w / n * 1e3};
}

// One streamed completion over a fresh connection: seconds to the first event
// that holds a character, or -1.
double http_request(uint16_t port) {
  const auto t = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const std::string body = kBody;
  const std::string req = "POST /v1/completions HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  double first = -1;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // The first event's text holds a character (the last one's is empty).
    const size_t text = got.find("\"text\":\"");
    if (first < 0 && text != std::string::npos && text + 8 < got.size()) first = since(t);
  }
  ::close(fd);
  return got.find("data: [DONE]") != std::string::npos ? first : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::u32string alphabet = U"abcdefghijklmnopqrstuvwxyz,.!?春风花月夜山水";
  std::vector<char32_t> itos = {0, 1, 2, 3, 4, 5};
  itos.insert(itos.end(), alphabet.begin(), alphabet.end());
  q::Generator g;
  g.path = "bench";
  g.loaded.checkpoint.genome = q::seed_genome(1, 64, 2, 2, 192, itos.size());
  g.loaded.model = q::build_model(g.loaded.checkpoint.genome, q::DEFAULT_INIT_SEED);
  g.loaded.checkpoint.vocab_itos = itos;
  g.vocab = q::Vocab::from_itos(itos);
  const std::vector<size_t> prompt = q::encode_for(g, "hello");

  q::ServeState state;
  state.generator = &g;
  state.model_id = "bench";
  q::HttpServer server(q::HttpServerSettings{}, [&](const q::HttpRequest& rq) { return q::serve_request(state, rq); });
  const auto port = server.bind();
  if (!port) {
    std::fprintf(stderr, "serve_bench: %s\n", port.error().c_str());
    return 1;
  }
  std::thread runner([&] { server.run(); });

  for (const size_t clients : {size_t{1}, size_t{8}, size_t{32}}) {
    const Figures direct = measure(clients, seconds, [&] {
      const auto t = Clock::now();
      double first = -1;
      q::Sampling sampling;
      q::generate_ids(g.model(), sampling, prompt, kTokens, 256, [&](size_t) {
        if (first < 0) first = since(t);
        return true;
      });
      return first;
    });
    const Figures http = measure(clients, seconds, [&] { return http_request(*port); });
    std::printf(
        "{\"clients\":%zu,\"in_process_req_per_s\":%.1f,\"serve_req_per_s\":%.1f,\"req_per_s_ratio\":%.3f,"
        "\"in_process_first_char_ms\":%.3f,\"serve_first_char_ms\":%.3f,\"in_process_request_ms\":%.3f,"
        "\"serve_request_ms\":%.3f,\"added_ms_per_request\":%.3f}\n",
        clients, direct.requests_per_second, http.requests_per_second,
        http.requests_per_second / direct.requests_per_second, direct.first_char_ms, http.first_char_ms,
        direct.request_ms, http.request_ms, http.request_ms - direct.request_ms);
    std::fflush(stdout);
  }
  state.stopping = true;
  server.stop();
  runner.join();
  return 0;
}
