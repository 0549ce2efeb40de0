/*
 * Reads a genome file in 64 KiB blocks until a read returns zero. It fails with a path-prefixed
 * error on an open or read error, or as soon as the total would pass kMaxGenomeFileBytes.
 */
#include "store/genome_file.h"

#include <fmt/format.h>

#include "platform/fs.h"

namespace q {

Result<std::string> read_genome_text(const std::string& path) {
  auto f = ReadFile::open(path);
  if (!f) return err(fmt::format("read {}: {}", path, f.error()));
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return err(fmt::format("read {}: {}", path, n.error()));
    if (*n == 0) return text;
    if (text.size() + *n > kMaxGenomeFileBytes)
      return err(fmt::format("read {}: 文件超过 {} MB，不是 genome 文件", path, kMaxGenomeFileBytes >> 20));
    text.append(buf, *n);
  }
}

}  // namespace q
