/*
 * Estimates how many bytes one record of a corpus file takes by sampling the file's head, and
 * turns a memory budget into a sample count. estimate_record_bytes counts record boundaries in the
 * first ESTIMATE_HEAD_BYTES bytes. It divides the bytes read by that count. sample_limit prices
 * one kept sample from that size and a window length.
 */
#include "data/samples.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace q {

namespace {

std::size_t count_occurrences(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size()))
    ++n;
  return n;
}

}  // namespace

uint64_t estimate_record_bytes(const std::filesystem::path& path) {
  auto file = ReadFile::open(path);
  // An unopenable or empty file falls back to 512 bytes per record.
  if (!file) return 512;
  std::string head(ESTIMATE_HEAD_BYTES, '\0');
  auto got = file->read_full(head.data(), head.size());
  if (!got || *got == 0) return 512;
  head.resize(*got);
  std::string_view body(head);
  // The byte-order mark is skipped only to find the first real character; the counts below scan
  // the whole head.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const auto first = body.find_first_not_of(" \t\r\n");
  const bool array_head = first != std::string_view::npos && body[first] == '[';
  const std::string_view all(head);
  const uint64_t lines = count_occurrences(all, "\n");
  uint64_t records = lines;
  if (array_head) {
    // For an array file, the record count is the smallest nonzero of the line starts with "[", the
    // newlines and the "],[" separators plus one. For example, 10 newlines and 3 separators give 4
    // records, so a 4096-byte head gives 1024.
    const uint64_t a = count_occurrences(all, "\n[") + count_occurrences(all, "\n [");
    uint64_t c = count_occurrences(all, "],[");
    if (c > 0) ++c;
    records = 0;
    for (uint64_t v : {a, lines, c})
      if (v > 0 && (records == 0 || v < records)) records = v;
  }
  const uint64_t len = head.size();
  return std::max<uint64_t>(32, records > 0 ? len / records : len);
}

std::size_t sample_limit(std::size_t max_samples, uint64_t memory_budget, uint64_t record_bytes,
                         std::size_t window_len) {
  // An explicit max_samples overrides the budget.
  if (max_samples != 0) return max_samples;
  const uint64_t w = std::max<std::size_t>(1, window_len);
  const uint64_t b = std::max<uint64_t>(record_bytes, 32);
  const uint64_t windows = std::max<uint64_t>(1, (record_bytes + w - 1) / w);
  // For example, record_bytes 100 and w 32 give 4 windows and cost 100+48+272*4 = 1236.
  const uint64_t cost = b + 48 + (8 * w + 16) * windows;
  return static_cast<std::size_t>(std::max<uint64_t>(1, memory_budget / cost));
}

}  // namespace q
