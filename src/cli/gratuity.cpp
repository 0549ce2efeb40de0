/*
 * Renders a QR code of GRATUITY_TEXT in three forms: true-colour terminal text made of half
 * blocks, plain block text, and a greyscale JPEG. All three read one module grid, which is built
 * on first use with libqrencode and centred in a light square. Each rendering is also built once
 * into a function-local static and returned by reference, so every later call returns the same
 * string. If encoding fails, or the code is too wide to leave a four-module quiet zone, the
 * program ends through fatal.
 */
#include "cli/gratuity.h"

#include <qrencode.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"

namespace q {
namespace {

// Pixel grid of the picture: true = dark module. The QR code sits in the middle
// of a light square, the surplus being its quiet zone.
using Grid = std::array<std::array<bool, GRATUITY_SIDE>, GRATUITY_SIDE>;

const Grid& grid() {
  static const Grid g = [] {
    Grid out{};
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString(GRATUITY_TEXT, 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    if (!code) fatal("gratuity: QR encoding failed");
    const int w = code->width;
    // At least four light modules on every side keep the code scannable.
    if (w + 8 > GRATUITY_SIDE) fatal("gratuity: QR code too large for the picture");
    // Any surplus goes to the quiet zone; for example, a width of 29 gives an offset of 9, which
    // leaves 9 light modules on the left and 10 on the right.
    const int off = (GRATUITY_SIDE - w) / 2;
    for (int y = 0; y < w; ++y)
      for (int x = 0; x < w; ++x) out[off + y][off + x] = (code->data[y * w + x] & 1) != 0;
    return out;
  }();
  return g;
}

struct Rgb {
  int r, g, b;
};
constexpr Rgb DARK{0x1b, 0x1b, 0x1b};
constexpr Rgb LIGHT{0xff, 0xff, 0xff};

// Pixels per module in the JPEG.
constexpr int JPEG_SCALE = 8;

}  // namespace

const std::string& gratuity_truecolor() {
  static const std::string s = [] {
    const Grid& g = grid();
    std::string out;
    // Rows advance two pixels at a time because each upper-half block shows the top pixel as
    // foreground and the bottom one as background; the y + 1 check would make a missing bottom row
    // light if the side were odd.
    for (int y = 0; y < GRATUITY_SIDE; y += 2) {
      for (int x = 0; x < GRATUITY_SIDE; ++x) {
        const Rgb top = g[y][x] ? DARK : LIGHT;
        const Rgb bottom = (y + 1 < GRATUITY_SIDE && g[y + 1][x]) ? DARK : LIGHT;
        out += fmt::format("\x1b[38;2;{};{};{}m\x1b[48;2;{};{};{}m\u2580\x1b[0m", top.r, top.g, top.b, bottom.r,
                           bottom.g, bottom.b);
      }
      out += "\r\n";
    }
    return out;
  }();
  return s;
}

const std::string& gratuity_plain() {
  static const std::string s = [] {
    const Grid& g = grid();
    std::string out;
    for (int y = 0; y < GRATUITY_SIDE; ++y) {
      for (int x = 0; x < GRATUITY_SIDE; ++x) out += g[y][x] ? "\u2588" : " ";
      out += "\r\n";
    }
    return out;
  }();
  return s;
}

const std::string& gratuity_jpeg() {
  static const std::string s = [] {
    const Grid& g = grid();
    const int side = GRATUITY_SIDE * JPEG_SCALE;
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buf, &size);
    cinfo.image_width = side;
    cinfo.image_height = side;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(side));
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x)
        row[static_cast<size_t>(x)] = g[y / JPEG_SCALE][x / JPEG_SCALE] ? static_cast<JSAMPLE>(DARK.r) : 0xff;
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocated buf with malloc, so it is copied into the string and then released
    // with free.
    std::string out(reinterpret_cast<const char*>(buf), size);
    std::free(buf);
    return out;
  }();
  return s;
}

}  // namespace q
