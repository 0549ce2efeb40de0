#include "platform/terminal.h"

namespace q {

namespace {

// Length of the UTF-8 sequence that starts with b, 0 for a byte that cannot start one.
int utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

uint32_t letter_key(char32_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c);
  return 0;
}

}  // namespace

std::vector<KeyEvent> decode_terminal_keys(std::string_view bytes) {
  std::vector<KeyEvent> out;
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b == 0x1B) {
      ++i;
      if (i < n && at(i) == '[') {
        // CSI: parameter and intermediate bytes, then one final byte.
        ++i;
        while (i < n && at(i) >= 0x20 && at(i) <= 0x3F) ++i;
        if (i < n && at(i) >= 0x40 && at(i) <= 0x7E) ++i;
      } else if (i < n && at(i) == 'O') {
        // SS3: function keys F1-F4 and keypad keys, one final byte.
        i += 2;
      }
      continue;
    }
    if (b < 0x20) {
      KeyEvent e;
      e.ch = b;
      if (b >= 0x01 && b <= 0x1A) e.key = static_cast<uint32_t>('A' + b - 1);
      out.push_back(e);
      ++i;
      continue;
    }
    const int len = utf8_length(b);
    char32_t cp = 0xFFFD;
    int used = 1;
    if (len == 1) {
      cp = b;
    } else if (len > 1 && i + static_cast<size_t>(len) <= n) {
      char32_t v = b & (0x7F >> len);
      bool ok = true;
      for (int k = 1; k < len; ++k) {
        const unsigned char c = at(i + static_cast<size_t>(k));
        if ((c & 0xC0) != 0x80) { ok = false; break; }
        v = (v << 6) | (c & 0x3F);
      }
      if (ok) { cp = v; used = len; }
    }
    KeyEvent e;
    e.ch = cp;
    e.key = letter_key(cp);
    out.push_back(e);
    i += static_cast<size_t>(used);
  }
  return out;
}

std::vector<KeyEvent> decode_console_keys(const std::vector<ConsoleKeyRecord>& records) {
  std::vector<KeyEvent> out;
  char16_t high = 0;  // first half of a surrogate pair waiting for its second
  for (const ConsoleKeyRecord& r : records) {
    char32_t ch = r.ch;
    if (r.ch >= 0xD800 && r.ch <= 0xDBFF) {
      if (high) ch = 0xFFFD;  // the earlier half had no partner
      else {
        high = r.ch;
        continue;
      }
    } else if (r.ch >= 0xDC00 && r.ch <= 0xDFFF) {
      ch = high ? 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (r.ch - 0xDC00) : 0xFFFD;
      high = 0;
    } else if (high) {
      KeyEvent lone;
      lone.pressed = r.down;
      lone.ch = 0xFFFD;
      out.push_back(lone);
      high = 0;
    }
    KeyEvent e;
    e.pressed = r.down;
    e.ch = ch;
    e.key = r.virtual_key >= 'A' && r.virtual_key <= 'Z' ? r.virtual_key : letter_key(ch);
    // A held key repeats; a flood of repeats is not worth more than a few events.
    const unsigned times = r.repeat == 0 ? 1u : (r.repeat > 16 ? 16u : r.repeat);
    for (unsigned i = 0; i < times; ++i) out.push_back(e);
  }
  if (high) {
    KeyEvent lone;
    lone.ch = 0xFFFD;
    out.push_back(lone);
  }
  return out;
}

}  // namespace q
