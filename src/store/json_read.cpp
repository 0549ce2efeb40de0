/*
 * Implements the store's JSON reading helpers. check_structure runs a JsonScan over the whole text
 * as one final chunk. read_padded reads a file into a buffer that already has simdjson's padding,
 * sized from the file's stat and grown when the file is longer than stated. parse_f32_array hands
 * the array text to read_array_values and turns its faults into messages with document offsets.
 * validate_document and validate_value visit every value, bounding recursion by depth. KeySet
 * finds repeated member names with a linear search.
 */
#include "store/json_read.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/json_number.h"
#include "store/json_scan.h"
#include "store/number_array.h"
#include "platform/fs.h"

namespace q::jsonread {

Result<void> check_structure(std::string_view text, size_t max_depth) {
  JsonScan scan(max_depth);
  // The text is one chunk at offset 0 marked as the last, so finish can report strings and
  // brackets left open at its length.
  scan.feed(text.data(), text.size(), 0, true);
  return scan.finish(text.size());
}

size_t pad(std::string& text) {
  const size_t len = text.size();
  text.append(simdjson::SIMDJSON_PADDING, ' ');
  return len;
}

Result<PaddedText> read_padded(const std::filesystem::path& path) {
  auto file = ReadFile::open(path);
  if (!file) return err(file.error());
  PaddedText t;
  const auto st = file_stat(path);
  // The stated size only sizes the first buffer; a failed stat or a non-file starts from 0 and
  // grows.
  size_t want = st && st->type == EntryType::File ? static_cast<size_t>(st->size) : 0;
  for (;;) {
    // Room for the expected rest, one more byte to see the end, and the padding.
    const size_t cap = want + 1 + simdjson::SIMDJSON_PADDING;
    if (cap > t.capacity) {
      std::unique_ptr<char[]> bigger(new (std::nothrow) char[cap]);
      if (!bigger) return err(std::make_error_code(std::errc::not_enough_memory).message());
      if (t.size) std::memcpy(bigger.get(), t.data.get(), t.size);
      t.data = std::move(bigger);
      t.capacity = cap;
    }
    // Room leaves out the padding, so reads never write into the bytes reserved for it.
    const size_t room = t.capacity - simdjson::SIMDJSON_PADDING - t.size;
    auto n = file->read_full(t.data.get() + t.size, room);
    if (!n) return err(n.error());
    t.size += *n;
    // A short read means the end was reached. A full one means there may be more: for example,
    // stat says 100, room is 101, and 101 bytes read sets want to 202.
    if (*n < room) break;
    want = t.size * 2;  // the file is longer than it said: keep reading
  }
  // Every byte past the text, both spare room and padding, becomes a space, so the whole capacity
  // is readable.
  std::memset(t.data.get() + t.size, ' ', t.capacity - t.size);
  return t;
}

Result<void> parse_f32_array(std::string_view raw, size_t offset, std::string_view what, std::vector<float>& out) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  auto where = [&](const char* at) { return offset + static_cast<size_t>(at - raw.data()); };
  while (p < end && is_json_blank(*p)) ++p;
  if (p == end || *p != '[') return err(fmt::format("`{}` must be an array of numbers at byte {}", what, where(p)));
  out.clear();
  const ValuesEnd r = read_array_values(p + 1, end, true, out);
  // Only a stop with no fault short of raw's end counts as read; reaching the end means the array
  // was never closed.
  if (r.fault == ArrayFault::None && r.at < end) return {};
  // Text that ends early wants a number after '[' or a comma, else a separator.
  const ArrayFault fault =
      r.fault != ArrayFault::None ? r.fault : r.want_value ? ArrayFault::NotNumber : ArrayFault::Separator;
  // Range faults quote the offending number. where adds offset, so the byte counts from the
  // document's start: in "[1,]" at offset 0, the fault is at byte 3.
  return err(array_fault_text(fault, fault == ArrayFault::Range ? fault_number(r.at, end) : "", what, where(r.at)));
}

size_t offset_of(od::document& doc, const char* base) {
  const char* loc = nullptr;
  // SIZE_MAX means there is no position, which at turns into " at the end of the text".
  if (doc.current_location().get(loc) != simdjson::SUCCESS || loc == nullptr) return SIZE_MAX;
  return static_cast<size_t>(loc - base);
}

std::string at(od::document& doc, const char* base) {
  const size_t off = offset_of(doc, base);
  if (off == SIZE_MAX) return " at the end of the text";
  return fmt::format(" at byte {}", off);
}

std::string message(simdjson::error_code code) { return simdjson::error_message(code); }

namespace {

// A string, true, false or null, read once to check it (a value or a document
// holding only that).
template <class V>
simdjson::error_code validate_scalar(V& v, od::json_type type) {
  switch (type) {
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      if (auto e = v.is_null().get(null)) return e;
      // A value that reports its type as null but is not the null atom gives N_ATOM_ERROR.
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
    default:
      // Objects, arrays and numbers do not reach this function; any other type gives TAPE_ERROR.
      return simdjson::TAPE_ERROR;
  }
}

}  // namespace

simdjson::error_code validate_value(od::value v, size_t depth) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      // The depth check comes before descending, so a container nested deeper than kMaxDepth fails
      // before its members are visited, and recursion stays bounded.
      if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      return for_each_member(obj, [&](std::string_view, od::value member) { return validate_value(member, depth + 1); });
    }
    case od::json_type::array: {
      if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      return for_each_element(arr, [&](od::value element) { return validate_value(element, depth + 1); });
    }
    case od::json_type::number:
      // A number is checked through its trimmed raw token against the JSON grammar, not converted.
      return is_json_number(trim_json_token(v.raw_json_token())) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    default:
      return validate_scalar(v, type);
  }
}

simdjson::error_code validate_document(od::document& doc) {
  od::json_type type;
  if (auto e = doc.type().get(type)) return e;
  // Containers go through validate_value at depth 1; a scalar document is checked where it stands.
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value v;
    if (auto e = doc.get_value().get(v)) return e;
    return validate_value(v);
  }
  if (type == od::json_type::number) {
    std::string_view tok;
    if (auto e = doc.raw_json_token().get(tok)) return e;
    return is_json_number(trim_json_token(tok)) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
  }
  return validate_scalar(doc, type);
}

bool KeySet::insert(std::string_view name) {
  // Each insert compares against every name seen so far, so the cost grows with the object's
  // member count.
  for (const auto& s : seen_)
    if (s == name) return false;
  seen_.emplace_back(name);
  return true;
}

}  // namespace q::jsonread
