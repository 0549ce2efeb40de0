// The C runtime's multibyte conversions as UTF-8 for the Windows program.
//
// The program keeps all its text, file names included, in UTF-8. The C++
// library turns a narrow file name into the wide name that Windows takes
// through these C runtime functions, and the old system runtime (msvcrt) that
// MinGW-w64 links knows no UTF-8 locale: in its "C" locale every byte would
// become one character, so a name such as "数据" would name other files. These
// definitions take the runtime's place in every program of ours (they are
// linked as an object ahead of the runtime library), so narrow text means
// UTF-8 everywhere. Characters beyond the Basic Multilingual Plane need two
// UTF-16 units, which a single wchar_t cannot hold; they are rejected as
// invalid sequences.
#include <cerrno>
#include <cwchar>

namespace {

// Decodes one UTF-8 character from s (at most n bytes): its length, 0 for NUL,
// (size_t)-2 when s ends inside it, (size_t)-1 when invalid.
size_t decode_utf8(wchar_t* out, const char* s, size_t n) {
  if (n == 0) return static_cast<size_t>(-2);
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    if (out) *out = static_cast<wchar_t>(b0);
    return b0 == 0 ? 0 : 1;
  }
  size_t len = 0;
  unsigned v = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; v = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; v = b0 & 0x0F; }
  else { errno = EILSEQ; return static_cast<size_t>(-1); }
  for (size_t i = 1; i < len; ++i) {
    if (i >= n) return static_cast<size_t>(-2);
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) { errno = EILSEQ; return static_cast<size_t>(-1); }
    v = (v << 6) | (b & 0x3F);
  }
  // Overlong forms and UTF-16 surrogates are not characters.
  if ((len == 2 && v < 0x80) || (len == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)))) {
    errno = EILSEQ;
    return static_cast<size_t>(-1);
  }
  if (out) *out = static_cast<wchar_t>(v);
  return len;
}

size_t encode_utf8(char* out, wchar_t wc) {
  const auto v = static_cast<unsigned>(static_cast<unsigned short>(wc));
  if (v >= 0xD800 && v <= 0xDFFF) { errno = EILSEQ; return static_cast<size_t>(-1); }
  if (v < 0x80) { out[0] = static_cast<char>(v); return 1; }
  if (v < 0x800) {
    out[0] = static_cast<char>(0xC0 | (v >> 6));
    out[1] = static_cast<char>(0x80 | (v & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (v >> 12));
  out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (v & 0x3F));
  return 3;
}

}  // namespace

extern "C" {

size_t mbrtowc(wchar_t* pwc, const char* s, size_t n, mbstate_t*) {
  if (s == nullptr) return 0;
  return decode_utf8(pwc, s, n);
}

size_t mbrlen(const char* s, size_t n, mbstate_t* ps) { return mbrtowc(nullptr, s, n, ps); }

size_t mbsrtowcs(wchar_t* dst, const char** src, size_t len, mbstate_t*) {
  const char* s = *src;
  size_t count = 0;
  while (dst == nullptr || count < len) {
    wchar_t wc = 0;
    const size_t used = decode_utf8(&wc, s, 4);
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
      errno = EILSEQ;
      if (dst) *src = s;
      return static_cast<size_t>(-1);
    }
    if (used == 0) {
      if (dst) { dst[count] = L'\0'; *src = nullptr; }
      return count;
    }
    if (dst) dst[count] = wc;
    s += used;
    ++count;
  }
  *src = s;
  return count;
}

size_t wcrtomb(char* s, wchar_t wc, mbstate_t*) {
  char buf[4];
  return encode_utf8(s ? s : buf, s ? wc : L'\0');
}

size_t wcsrtombs(char* dst, const wchar_t** src, size_t len, mbstate_t*) {
  const wchar_t* w = *src;
  size_t count = 0;
  for (;; ++w) {
    char buf[4];
    const size_t n = encode_utf8(buf, *w);
    if (n == static_cast<size_t>(-1)) {
      if (dst) *src = w;
      return n;
    }
    if (*w == L'\0') {
      if (dst) { if (count < len) dst[count] = '\0'; *src = nullptr; }
      return count;
    }
    if (dst) {
      if (count + n > len) { *src = w; return count; }
      for (size_t i = 0; i < n; ++i) dst[count + i] = buf[i];
    }
    count += n;
  }
}

}  // extern "C"
