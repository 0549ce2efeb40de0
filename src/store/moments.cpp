/*
 * Saves and restores AdamW moments in a file beside a checkpoint. save_moments first checks that m
 * and v each hold one value per parameter. It then writes a 48-byte little-endian header followed
 * by m and v through an AtomicFile and commits it. load_moments checks the file's size against the
 * model before reading anything, then checks the tag, the count and the weight fingerprint, and
 * only then decodes. Both sides depend on parameters being visited in for_each_param order.
 */
#include "store/moments.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <optional>

#include "platform/fs.h"

namespace q {

namespace {

constexpr std::string_view kTag = "QRMOM001";
// The 8-byte tag plus five u64 fields, 48 bytes in all: count at offset 8, steps at 16, the beta
// powers at 24 and 32, fingerprint at 40, which load_moments reads directly.
constexpr size_t kHeaderBytes = 8 + 8 * 5;

// Appends the lowest byte first, so the layout is little-endian whatever the host byte order.
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Inverse of put_u64: folds bytes 7 down to 0 so byte 0 ends lowest; p must have 8 readable bytes.
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Hands the writer roughly kBufferSize bytes at a time instead of building all 4n bytes first; the
// final write may be short or empty.
void put_floats(AtomicFile& f, const std::vector<float>& values) {
  std::string chunk;
  chunk.reserve(AtomicFile::kBufferSize);
  for (float x : values) {
    const uint32_t b = std::bit_cast<uint32_t>(x);
    for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>((b >> (8 * i)) & 0xFF));
    if (chunk.size() >= AtomicFile::kBufferSize) {
      f.write(chunk);
      chunk.clear();
    }
  }
  f.write(chunk);
}

// The caller has already checked that 4n bytes follow p.
void get_floats(std::vector<float>& out, const char* p, size_t n) {
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t b = 0;
    for (int k = 3; k >= 0; --k) b = (b << 8) | static_cast<unsigned char>(p[4 * i + k]);
    out[i] = std::bit_cast<float>(b);
  }
}

}  // namespace

std::string moments_path(const std::string& checkpoint_path) { return checkpoint_path + ".moments"; }

uint64_t weights_fingerprint(const Model& model) {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Each float adds its four bytes lowest first, so equal bit patterns in the same order give the
  // same fingerprint; the bool argument plays no part.
  for_each_param(model, [&](std::span<const float> values, bool) {
    for (float x : values) {
      uint32_t b = std::bit_cast<uint32_t>(x);
      for (int i = 0; i < 4; ++i) {
        h ^= b & 0xFF;
        h *= 0x100000001b3ULL;
        b >>= 8;
      }
    }
  });
  return h;
}

Result<void> save_moments(const std::string& checkpoint_path, const Model& weights, const AdamMoments& moments) {
  const size_t n = param_count(weights);
  // Returns before the file is created, so a mismatched pair never opens a writer.
  if (moments.m.size() != n || moments.v.size() != n) return err("moments do not match the model");
  auto f = AtomicFile::create(moments_path(checkpoint_path));
  if (!f) return err(f.error());
  std::string head(kTag);
  put_u64(head, n);
  put_u64(head, moments.steps);
  put_u64(head, std::bit_cast<uint64_t>(moments.beta1_power));
  put_u64(head, std::bit_cast<uint64_t>(moments.beta2_power));
  put_u64(head, weights_fingerprint(weights));
  f->write(head);
  put_floats(*f, moments.m);
  put_floats(*f, moments.v);
  if (auto r = f->commit(); !r) return err(r.error());
  return {};
}

MomentsLoad load_moments(const std::string& checkpoint_path, const Model& weights) {
  MomentsLoad out;
  const std::string path = moments_path(checkpoint_path);
  const std::optional<FileStat> st = file_stat(path);
  if (!st) return out;
  out.why = MomentsMissing::Unreadable;
  const size_t n = param_count(weights);
  // The size must be 48 + 8n (4 bytes each of m and v per parameter); 1000 parameters give 8048
  // bytes. Checking the stat first keeps a wrong-sized file from being read into memory.
  if (st->type != EntryType::File || st->size != kHeaderBytes + 8 * static_cast<uint64_t>(n)) {
    out.detail = fmt::format("{} 的大小与模型不符", path);
    return out;
  }
  auto bytes = read_file(path);
  if (!bytes) {
    out.detail = bytes.error();
    return out;
  }
  const std::string& b = *bytes;
  // The size is checked again on the bytes actually read, since the file can change after the
  // stat; then the tag and the stored count at offset 8.
  if (b.size() != kHeaderBytes + 8 * n || b.compare(0, kTag.size(), kTag) != 0 || get_u64(b.data() + 8) != n) {
    out.detail = fmt::format("{} 不是这个模型的动量文件", path);
    return out;
  }
  // A well-formed file for other weights gets OtherWeights and leaves detail empty.
  if (get_u64(b.data() + 40) != weights_fingerprint(weights)) {
    out.why = MomentsMissing::OtherWeights;
    return out;
  }
  AdamMoments m;
  m.steps = get_u64(b.data() + 16);
  m.beta1_power = std::bit_cast<double>(get_u64(b.data() + 24));
  m.beta2_power = std::bit_cast<double>(get_u64(b.data() + 32));
  get_floats(m.m, b.data() + kHeaderBytes, n);
  // The second moments start right after the n four-byte first moments.
  get_floats(m.v, b.data() + kHeaderBytes + 4 * n, n);
  out.moments = std::move(m);
  return out;
}

}  // namespace q
