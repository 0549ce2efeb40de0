#include "store/json_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "core/json_number.h"
#include "platform/fs.h"

namespace q::jsonread {

namespace {

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// Index of the first byte at or after i that is a quote, a bracket or a brace,
// or n. Sixteen bytes are compared at a time: the long runs of numbers between
// them make up nearly all of a checkpoint.
size_t next_quote_or_bracket(const char* s, size_t i, size_t n) {
  // Blocks of 64 bytes without any of them are passed over whole.
  for (; i + 64 <= n; i += 64) {
    Bytes16 v[4];
    std::memcpy(v, s + i, 64);
    Bytes16 any{};
    for (const Bytes16& x : v) any |= reinterpret_cast<Bytes16>((x == '"') | ((x | 0x20) == '{') | ((x | 0x20) == '}'));
    uint64_t half[2];
    std::memcpy(half, &any, 16);
    if (half[0] | half[1]) break;
  }
  for (; i + 16 <= n; i += 16) {
    Bytes16 v;
    std::memcpy(&v, s + i, 16);
    const Bytes16 folded = v | 0x20;  // '[' to '{' and ']' to '}'; nothing else becomes either
    const auto hit = (v == '"') | (folded == '{') | (folded == '}');
    uint64_t half[2];
    std::memcpy(half, &hit, 16);
    if (half[0]) return i + static_cast<size_t>(std::countr_zero(half[0])) / 8;
    if (half[1]) return i + 8 + static_cast<size_t>(std::countr_zero(half[1])) / 8;
  }
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '"' || c == '[' || c == ']' || c == '{' || c == '}') return i;
  }
  return n;
}

// The last comma in [p, p + n), or nullptr.
const char* last_comma(const char* p, size_t n) {
  for (size_t k = n; k > 0; --k)
    if (p[k - 1] == ',') return p + k - 1;
  return nullptr;
}

constexpr size_t kNeedMore = SIZE_MAX;

}  // namespace

JsonScan::JsonScan(size_t max_depth) : max_depth_(max_depth) {}

JsonScan::JsonScan(size_t max_depth, TakeRule take, MemberRule on_member)
    : max_depth_(max_depth), keeping_(true), take_(std::move(take)), on_member_(std::move(on_member)) {
  anchors_.emplace_back(0, 0);
}

void JsonScan::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

void JsonScan::keep(const char* p, size_t n) {
  if (keeping_) kept_.append(p, n);
}

size_t JsonScan::file_offset(size_t kept_offset) const {
  auto it = std::upper_bound(anchors_.begin(), anchors_.end(), kept_offset,
                             [](size_t k, const std::pair<size_t, size_t>& a) { return k < a.first; });
  if (it == anchors_.begin()) return kept_offset;
  --it;
  return it->second + (kept_offset - it->first);
}

size_t JsonScan::scan_string(const char* s, size_t i, size_t n) {
  size_t k = i;
  for (; k < n; ++k) {
    if (escaped_) {
      escaped_ = false;  // the escaped character cannot end the string
      continue;
    }
    if (s[k] == '\\') escaped_ = true;
    else if (s[k] == '"') break;
  }
  if (k == n) {
    keep(s + i, n - i);
    return n;
  }
  keep(s + i, k + 1 - i);
  in_string_ = false;
  if (keeping_) {
    last_string_end_ = kept_.size() - 1;
    last_string_len_ = last_string_end_ - last_string_at_;
  }
  return k + 1;
}

void JsonScan::open_value(char c, size_t file_at) {
  if (open_.size() == max_depth_) return fail(fmt::format("nesting deeper than {} levels at byte {}", max_depth_, file_at));
  if (keeping_ && !open_.empty()) {
    // A member's value follows its name and a ':'; anything else is an element.
    size_t k = kept_.size();
    while (k > 0 && is_json_blank(kept_[k - 1])) --k;
    bool member = k > 0 && kept_[k - 1] == ':';
    if (member) {
      --k;
      while (k > 0 && is_json_blank(kept_[k - 1])) --k;
      member = k > 0 && k - 1 == last_string_end_;
    }
    names_.push_back(member ? Name{last_string_at_, last_string_len_, 0} : Name{0, 0, open_.back().children});
  }
  if (!open_.empty()) ++open_.back().children;
  open_.push_back(Open{file_at, kept_.size(), c, 0});
  keep(&c, 1);
  if (c != '[' || !take_ || names_.empty()) return;
  path_.clear();
  for (const Name& n : names_) path_.push_back(PathStep{std::string_view(kept_).substr(n.at, n.len), n.index});
  const std::optional<size_t> room = take_(path_);
  if (!room) return;
  TakenArray& t = taken_.emplace_back();
  t.open = file_at;
  // Each value takes at least two bytes ("0,"): no hint reserves more than the
  // rest of the file can hold.
  const size_t rest = file_size_ > file_at ? file_size_ - file_at : 0;
  t.values.reserve(std::min(*room, rest / 2 + 1));
  taking_ = true;
  take_first_ = true;
}

void JsonScan::close_value(char c, size_t file_at) {
  const char want = c == ']' ? '[' : '{';
  if (open_.empty() || open_.back().bracket != want) return fail(fmt::format("unexpected `{}` at byte {}", c, file_at));
  keep(&c, 1);
  if (keeping_ && open_.size() == 2 && on_member_ && names_.back().len > 0) {
    const std::string_view kept(kept_);
    on_member_(kept.substr(names_.back().at, names_.back().len), kept.substr(open_.back().kept_at));
  }
  if (!names_.empty() && open_.size() >= 2) names_.pop_back();
  open_.pop_back();
}

// The reading of a taken array stopped before its closing bracket: the fault is
// kept for the reader that asks for the array, and the text from the fault on
// is kept as it is (the values before it were numbers, commas and blanks).
size_t JsonScan::stop_taking(const ValuesEnd& stop, const char* s, const char* end, size_t offset) {
  TakenArray& t = taken_.back();
  t.fault = stop.fault;
  t.fault_at = offset + static_cast<size_t>(stop.at - s);
  if (stop.fault == ArrayFault::Range) t.fault_number = std::string(fault_number(stop.at, end));
  t.values = std::vector<float>();
  anchors_.emplace_back(kept_.size(), t.fault_at);
  taking_ = false;
  return static_cast<size_t>(stop.at - s);
}

size_t JsonScan::take_numbers(const char* s, size_t i, size_t n, size_t offset, bool last) {
  TakenArray& t = taken_.back();
  const size_t j = next_quote_or_bracket(s, i, n);
  if (j == n && !last) {
    // The array goes on past this buffer: read up to its last comma here.
    const char* comma = last_comma(s + i, n - i);
    if (!comma) return kNeedMore;
    const char* e = comma + 1;
    const ValuesEnd r = read_values_run(s + i, e, take_first_, t.values, scratch_);
    if (r.fault != ArrayFault::None || r.at != e) return stop_taking(r, s, e, offset);
    take_first_ = false;
    return static_cast<size_t>(e - s);
  }
  // The array's numbers end here, at its closing bracket when all is well.
  const char* e = s + (j < n ? j + 1 : n);
  const ValuesEnd r = read_values_run(s + i, e, take_first_, t.values, scratch_);
  if (r.fault != ArrayFault::None) return stop_taking(r, s, e, offset);
  taking_ = false;
  if (r.at == e) return n;  // the text ends inside the array: finish() names it
  anchors_.emplace_back(kept_.size(), offset + j);
  return j;
}

size_t JsonScan::feed(const char* s, size_t n, size_t offset, bool last) {
  size_t i = 0;
  while (i < n && !error_) {
    if (in_string_) {
      i = scan_string(s, i, n);
      continue;
    }
    if (taking_) {
      const size_t next = take_numbers(s, i, n, offset, last);
      if (next == kNeedMore) return i;
      i = next;
      continue;
    }
    const size_t j = next_quote_or_bracket(s, i, n);
    keep(s + i, j - i);
    if (j == n) break;
    const char c = s[j];
    if (c == '"') {
      in_string_ = true;
      escaped_ = false;
      string_at_ = offset + j;
      keep(s + j, 1);
      last_string_at_ = kept_.size();
      i = j + 1;
      continue;
    }
    if (c == '[' || c == '{') open_value(c, offset + j);
    else close_value(c, offset + j);
    i = j + 1;
  }
  return n;
}

Result<void> JsonScan::finish(size_t size) {
  if (error_) return err(*error_);
  if (in_string_)
    return err(fmt::format("unexpected end of input at byte {}: the string opened at byte {} is never closed", size,
                           string_at_));
  if (!open_.empty())
    return err(fmt::format("unexpected end of input at byte {}: the `{}` opened at byte {} is never closed", size,
                           open_.back().bracket, open_.back().at));
  return {};
}

std::expected<void, ScanFailure> scan_file(const std::filesystem::path& path, JsonScan& scan, size_t chunk_bytes) {
  auto file = ReadFile::open(path);
  if (!file) return std::unexpected(ScanFailure{true, file.error()});
  if (const auto st = file_stat(path); st && st->type == EntryType::File) scan.expect_size(static_cast<size_t>(st->size));
  return scan_stream([&](char* buf, size_t n) { return file->read_full(buf, n); }, scan, chunk_bytes);
}

std::expected<void, ScanFailure> scan_stream(const ScanRead& read, JsonScan& scan, size_t chunk_bytes) {
  size_t cap = std::max<size_t>(chunk_bytes, 1);
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t carry = 0;   // bytes at the start of buf given again
  size_t offset = 0;  // file offset of buf[0]
  for (;;) {
    auto got = read(buf.get() + carry, cap - carry);
    if (!got) return std::unexpected(ScanFailure{true, got.error()});
    const size_t n = carry + *got;
    const bool last = *got < cap - carry;
    // After a structural error the rest is still read, for a read error.
    const size_t used = scan.failed() ? n : scan.feed(buf.get(), n, offset, last);
    if (last) {
      offset += n;
      break;
    }
    carry = n - used;
    std::memmove(buf.get(), buf.get() + used, carry);
    offset += used;
    if (carry == cap) {
      // One number longer than the buffer.
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[2 * cap]);
      if (!bigger) return std::unexpected(ScanFailure{true, std::make_error_code(std::errc::not_enough_memory).message()});
      std::memcpy(bigger.get(), buf.get(), carry);
      buf = std::move(bigger);
      cap *= 2;
    }
  }
  if (auto r = scan.finish(offset); !r) return std::unexpected(ScanFailure{false, r.error()});
  return {};
}

}  // namespace q::jsonread
