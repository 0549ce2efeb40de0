// The serve command: one checkpoint answered over HTTP until Ctrl-C.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/generation.h"
#include "core/text.h"
#include "cli/handlers.h"
#include "cli/serve_api.h"
#include "genome/genome.h"
#include "platform/clock.h"
#include "platform/http_server.h"
#include "platform/interrupt.h"
#include "ui/screen.h"

namespace q {
namespace {

// Port when --port is not given.
constexpr uint64_t kDefaultPort = 8080;
// Request bodies larger than this are refused before they are read.
constexpr size_t kMaxBody = 1 << 20;

}  // namespace

int serve_command(CommandArgs args) {
  if (!screen_option_values_or_report("serve", args)) return 1;
  const uint64_t port = option_usize_or(args, "--port", kDefaultPort);
  // The value is unsigned, so only the upper bound needs checking; 0 passes, and the port printed
  // later is the one bind reports.
  if (port > 65535) {
    print_err(fmt::format("serve: --port 需要 0 到 65535 之间的整数，收到 '{}'\n", port));
    return 1;
  }
  const std::optional<std::string> host_option = option_value(args, "--host");
  std::optional<Generator> g = load_generator(args);
  if (!g) return 1;
  const Model& m = g->model();
  const Checkpoint& ck = g->loaded.checkpoint;
  print_out(fmt::format("loaded {}\n", g->path));
  print_out(fmt::format("  genome: {}\n", display(ck.genome.root)));
  print_out(fmt::format("  d_model={} vocab={} params≈{} dataset={} trained_val_loss={}\n", m.d_model, m.vocab_size,
                        param_count(m), ck.dataset, f32_option_debug(ck.val_loss)));

  ServeState state;
  // The state points into g, which stays alive until after the server thread has been joined
  // below.
  state.generator = &*g;
  state.model_id = std::filesystem::path(g->path).filename().string();
  // Wall-clock nanoseconds divided down to whole seconds.
  state.created = wall_clock_ns() / 1'000'000'000;
  HttpServerSettings settings;
  settings.host = host_option.value_or("127.0.0.1");
  settings.port = static_cast<uint16_t>(port);
  settings.max_body = kMaxBody;
  // Errors the server answers by itself get the API's JSON error shape; 413 states the body limit.
  settings.error_body = [](int status) {
    if (status == 413) return api_error_body(status, fmt::format("the request body may hold at most {} bytes", kMaxBody));
    return api_error_body(status, "the request could not be read");
  };
  HttpServer server(settings, [&state](const HttpRequest& rq) { return serve_request(state, rq); });
  const Result<uint16_t> bound = server.bind();
  if (!bound) {
    // Flushes the model lines already printed so they come out before the error message.
    std::fflush(stdout);
    print_err(fmt::format("serve: {}\n", bound.error()));
    return 1;
  }
  if (host_option)
    print_out(yellow("注意") + fmt::format(" 监听 {}：能连到这个端口的任何人都可以使用这个模型\n", settings.host));
  print_out(fmt::format("  字符级续写模型：它接着请求里的文字往下写，不是指令问答\n"));
  print_out(fmt::format("serving on http://{}:{}  （Ctrl-C 停止）\n", settings.host, *bound));
  std::fflush(stdout);

  InterruptCatch interrupt(StopSignals::InterruptOrTerminate);
  std::atomic<bool> ended{false};
  // The server runs on its own thread; this one checks for Ctrl-C or a terminate signal every 50
  // ms, then raises stopping so generations end at their next character, stops the server, and
  // leaves once run has returned.
  std::thread runner([&] {
    server.run();
    ended = true;
  });
  while (!ended.load()) {
    if (interrupt.requested()) {
      state.stopping = true;
      server.stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  runner.join();
  // Totals over the whole run: requests of every kind and drawn characters.
  print_out(fmt::format("已停止（本次 {} 个请求，生成 {} 个字符）\n", state.requests.load(), state.characters.load()));
  return 0;
}

}  // namespace q
