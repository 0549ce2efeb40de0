#include "store/json_read.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace q::jsonread {

size_t pad(std::string& text) {
  const size_t len = text.size();
  text.append(simdjson::SIMDJSON_PADDING, ' ');
  return len;
}

bool is_json_number(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  auto digit = [&](size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

std::string_view trim_token(std::string_view token) {
  while (!token.empty()) {
    const char c = token.back();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    token.remove_suffix(1);
  }
  return token;
}

std::optional<float> number_to_f32(std::string_view token) {
  if (!is_json_number(token)) return std::nullopt;
  float v = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ptr != token.data() + token.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either beyond the largest float (rejected: it would be an
    // infinity) or below the smallest one, which rounds to a signed zero.
    double d = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return std::nullopt;
    if (std::fabs(d) >= 1.0) return std::nullopt;
    return token.front() == '-' ? -0.0f : 0.0f;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

size_t offset_of(od::document& doc, const char* base) {
  const char* loc = nullptr;
  if (doc.current_location().get(loc) != simdjson::SUCCESS || loc == nullptr) return SIZE_MAX;
  return static_cast<size_t>(loc - base);
}

std::string at(od::document& doc, const char* base) {
  const size_t off = offset_of(doc, base);
  if (off == SIZE_MAX) return " at the end of the text";
  return fmt::format(" at byte {}", off);
}

std::string message(simdjson::error_code code) { return simdjson::error_message(code); }

simdjson::error_code validate_value(od::value v) {
  od::json_type type;
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return e;
      for (auto member : obj) {
        od::field f;
        if (auto e = std::move(member).get(f)) return e;
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return e;
        if (auto e = validate_value(f.value())) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return e;
      for (auto element : arr) {
        od::value el;
        if (auto e = std::move(element).get(el)) return e;
        if (auto e = validate_value(el)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      return is_json_number(trim_token(v.raw_json_token())) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    }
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
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

bool KeySet::insert(std::string_view name) {
  for (const auto& s : seen_)
    if (s == name) return false;
  seen_.emplace_back(name);
  return true;
}

}  // namespace q::jsonread
