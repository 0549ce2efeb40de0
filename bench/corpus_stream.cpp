// Loads one dataset directory the way a training run does (load_corpus with a
// sample cap) and prints the corpus summary, the load time and the peak
// resident memory. Used by corpus_stream.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/corpus.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dataset dir> <window> <max samples>\n", argv[0]);
    return 2;
  }
  const std::size_t window = std::strtoull(argv[2], nullptr, 10);
  const std::size_t samples = std::strtoull(argv[3], nullptr, 10);
  const auto start = std::chrono::steady_clock::now();
  auto corpus = q::load_corpus(argv[1], window, q::CorpusLimits{samples, 400, q::DEFAULT_MEMORY_BUDGET});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!corpus) {
    std::fprintf(stderr, "load failed: %s\n", corpus.error().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%s\nload_seconds %.3f\npeak_rss_kib %ld\n", corpus->source.c_str(), secs, ru.ru_maxrss);
  return 0;
}
