/*
 * Opens a corpus file, fills one buffer with its first read, and picks the reader from the first
 * byte that is neither blank nor a byte-order-mark byte. A '[' selects the dialogue-array reader;
 * anything else, including an empty file, selects the line reader. Both readers continue from that
 * buffer.
 */
#include "data/samples.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>

#include "data/record_parts.h"
#include "data/sample_readers.h"
#include "platform/fs.h"

namespace q {

using sampling::kReadChunk;
using sampling::read_array_file;
using sampling::read_line_file;

Result<void> read_samples(const std::filesystem::path& path, SampleReservoir& reservoir, const ReadOptions& options) {
  auto file = ReadFile::open(path);
  if (!file) return err(fmt::format("open {}: {}", path.string(), file.error()));
  // The buffer also serves as the mode probe: its first fill is the head of the file.
  std::array<char, kReadChunk + simdjson::SIMDJSON_PADDING> buf{};
  auto head = file->read_full(buf.data(), kReadChunk);
  if (!head) return err(fmt::format("read line 0: {}", head.error()));
  bool array_mode = false;
  for (std::size_t i = 0; i < *head; ++i) {
    const auto b = static_cast<unsigned char>(buf[i]);
    // Each of the bytes EF, BB and BF is skipped on its own, so a byte order mark that follows
    // spaces is passed over too.
    if (b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == 0xEF || b == 0xBB || b == 0xBF) continue;
    array_mode = b == '[';
    break;
  }
  if (array_mode) return read_array_file(*file, buf.data(), *head, reservoir);
  return read_line_file(*file, std::string_view(buf.data(), *head), reservoir, options);
}

}  // namespace q
