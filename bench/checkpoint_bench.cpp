// Checkpoint save and load throughput against Python's json module on the same
// file, measured in the same run with the rounds interleaved so that both see
// the same machine load. Prints the sizes, the best time of each side and the
// ratios (ours faster when above 1).
//
// Usage: checkpoint_bench [rounds] [path of checkpoint_peer.py]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/model.h"
#include "platform/fs.h"
#include "store/checkpoint.h"
#include "store/model_store.h"

namespace {

// Wall-clock and processor seconds of one timed step. On a shared machine the
// processor time is the steadier of the two; both are reported.
struct Clock {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
};

struct Times {
  double wall = 1e30;
  double cpu = 1e30;
  void take(const Clock& c) {
    wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - c.wall).count());
    cpu = std::min(cpu, static_cast<double>(std::clock() - c.cpu) / CLOCKS_PER_SEC);
  }
};

void report(std::string_view what, std::string_view peer_name, double mb, const Times& ours, const Times& peer) {
  fmt::print("  {}  ours {:7.3f} s wall ({:6.1f} MB/s), {:7.3f} s cpu   python {} {:7.3f} s wall, {:7.3f} s cpu   "
             "ratio {:5.2f}x wall, {:5.2f}x cpu\n",
             what, ours.wall, mb / ours.wall, ours.cpu, peer_name, peer.wall, peer.cpu, peer.wall / ours.wall,
             peer.cpu / ours.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace q;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string peer = argc > 2 ? argv[2] : std::string(QUORRIDGE_BENCH_DIR) + "/checkpoint_peer.py";

  // About 7.2 million parameters: six decoder blocks at d = 256 and a
  // vocabulary of 4,000 characters (a checkpoint of roughly 80 MB).
  std::vector<char32_t> itos = {0, 1, 2, 3, 4, 5};
  for (char32_t c = U'一'; itos.size() < 4000; ++c) itos.push_back(c);
  const Genome genome = seed_genome(1, 256, 6, 4, 768, itos.size());
  const Model model = build_model(genome, 7);

  const auto dir = temp_dir() / ("quorridge-checkpoint-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "ck.json").string();
  const std::string scratch = (dir / "peer-out.json").string();

  Times save, load, py_load, py_dump;
  for (int r = 0; r < rounds; ++r) {
    Clock c;
    if (auto w = save_checkpoint(path, model, genome, itos, "bench", 1.5f); !w) {
      fmt::print(stderr, "checkpoint_bench: {}\n", w.error());
      return 1;
    }
    save.take(c);

    c = Clock();
    auto loaded = load_checkpoint(path);
    load.take(c);
    if (!loaded) {
      fmt::print(stderr, "checkpoint_bench: {}\n", loaded.error());
      return 1;
    }

    const std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' '{}'", peer, path, scratch);
    FILE* p = popen(cmd.c_str(), "r");
    double lw = 0, dw = 0, lc = 0, dc = 0;
    if (!p || std::fscanf(p, "%lf %lf %lf %lf", &lw, &dw, &lc, &dc) != 4) {
      fmt::print(stderr, "checkpoint_bench: the Python reference did not run ({})\n", cmd);
      if (p) pclose(p);
      return 1;
    }
    pclose(p);
    py_load.wall = std::min(py_load.wall, lw);
    py_load.cpu = std::min(py_load.cpu, lc);
    py_dump.wall = std::min(py_dump.wall, dw);
    py_dump.cpu = std::min(py_dump.cpu, dc);
  }

  // Scoring re-reads a changed checkpoint whole (the models listing and pruning).
  Times score;
  {
    Clock c;
    const ModelScore sc = read_score(path);
    score.take(c);
    if (!sc.readable || !sc.val_loss) {
      fmt::print(stderr, "checkpoint_bench: the score reader did not read the checkpoint\n");
      return 1;
    }
  }

  const double mb = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  std::filesystem::remove_all(dir);
  fmt::print("checkpoint: {:.1f} MB, {} parameters, best of {} rounds\n", mb, param_count(model), rounds);
  report("save", "json.dump", mb, save, py_dump);
  report("load", "json.load", mb, load, py_load);
  fmt::print("  score ours {:7.3f} s wall ({:6.1f} MB/s), {:7.3f} s cpu\n", score.wall, mb / score.wall, score.cpu);
  return 0;
}
