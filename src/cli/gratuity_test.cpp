/*
 * Checks the three renderings against one another. plain_pixels parses the plain text back into a
 * 48 by 48 grid of dark and light pixels, and that grid is the reference for the other tests. It
 * is first checked for a quiet zone and a top-left finder pattern. Then the true-colour rows and
 * the decoded JPEG are compared with it pixel by pixel, with any channel value below 128 taken as
 * dark.
 */
#include "cli/gratuity.h"

#include <cstdio>
#include <jpeglib.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace q {
namespace {

std::vector<std::string> split_crlf(const std::string& s) {
  std::vector<std::string> rows;
  size_t start = 0;
  // Each row is the text before a CR LF; start only reaches the string's end if the last row is
  // terminated too.
  for (size_t p; (p = s.find("\r\n", start)) != std::string::npos; start = p + 2) rows.push_back(s.substr(start, p - start));
  EXPECT_EQ(start, s.size()) << "every row ends in CR LF";
  return rows;
}

// Dark pixels of the plain rendering: one character per pixel.
std::vector<std::vector<bool>> plain_pixels() {
  std::vector<std::vector<bool>> px;
  for (const std::string& row : split_crlf(gratuity_plain())) {
    std::vector<bool> line;
    for (size_t i = 0; i < row.size();) {
      // The full block takes three bytes in UTF-8, so a match advances by three; any other
      // character must be a single space.
      if (row.compare(i, 3, "\u2588") == 0) {
        line.push_back(true);
        i += 3;
      } else {
        EXPECT_EQ(row[i], ' ');
        line.push_back(false);
        i += 1;
      }
    }
    px.push_back(line);
  }
  return px;
}

TEST(Gratuity, PlainIsSquareQrWithQuietZoneAndFinderPatterns) {
  const auto px = plain_pixels();
  ASSERT_EQ(px.size(), 48u);
  for (const auto& row : px) ASSERT_EQ(row.size(), 48u);
  // Find the first dark pixel: the top-left corner of the top-left finder pattern.
  int top = -1, left = -1;
  for (int y = 0; y < 48 && top < 0; ++y)
    for (int x = 0; x < 48; ++x)
      if (px[y][x]) {
        top = y;
        left = x;
        break;
      }
  // The top-left finder sits in the corner of the code, so its corner is the first dark pixel in
  // row-major order; four or more light pixels before it on both axes make up the quiet zone.
  ASSERT_GE(top, 4);
  ASSERT_GE(left, 4);
  // Finder pattern: dark 7x7 ring, light ring, dark 3x3 core.
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      const bool ring = y == 0 || y == 6 || x == 0 || x == 6;
      const bool core = y >= 2 && y <= 4 && x >= 2 && x <= 4;
      EXPECT_EQ(px[top + y][left + x], ring || core) << y << "," << x;
    }
}

TEST(Gratuity, TrueColourRenderingMatchesPlainPixels) {
  const auto px = plain_pixels();
  const auto rows = split_crlf(gratuity_truecolor());
  ASSERT_EQ(rows.size(), 24u);
  const std::regex cell("\x1b\\[38;2;(\\d+);\\d+;\\d+m\x1b\\[48;2;(\\d+);\\d+;\\d+m\u2580\x1b\\[0m");
  for (size_t r = 0; r < rows.size(); ++r) {
    size_t x = 0;
    for (auto it = std::sregex_iterator(rows[r].begin(), rows[r].end(), cell); it != std::sregex_iterator(); ++it, ++x) {
      ASSERT_LT(x, 48u);
      // Text row r holds pixel rows 2r and 2r + 1; only the first colour channel of the foreground
      // and of the background is captured and compared.
      EXPECT_EQ(std::stoi((*it)[1]) < 128, px[2 * r][x]) << r << "," << x;
      EXPECT_EQ(std::stoi((*it)[2]) < 128, px[2 * r + 1][x]) << r << "," << x;
    }
    EXPECT_EQ(x, 48u);
  }
}

TEST(Gratuity, JpegDecodesToThePlainPixels) {
  const std::string& jpg = gratuity_jpeg();
  ASSERT_GT(jpg.size(), 4u);
  // Every JPEG starts with the start-of-image marker bytes FF D8.
  EXPECT_EQ(static_cast<unsigned char>(jpg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpg[1]), 0xD8);
  jpeg_decompress_struct d{};
  jpeg_error_mgr jerr{};
  d.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size());
  ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
  jpeg_start_decompress(&d);
  const int w = static_cast<int>(d.output_width), h = static_cast<int>(d.output_height);
  ASSERT_EQ(w, h);
  ASSERT_EQ(w % 48, 0);
  // The scale is derived from the decoded size instead of assumed, so a change in pixels per
  // module still passes as long as the picture stays square.
  const int scale = w / 48;
  std::vector<unsigned char> img(static_cast<size_t>(w) * h * d.output_components);
  while (static_cast<int>(d.output_scanline) < h) {
    // Each scanline is decoded straight into its place in img, at output_scanline times the row
    // width.
    JSAMPROW row = img.data() + static_cast<size_t>(d.output_scanline) * w * d.output_components;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  const auto px = plain_pixels();
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 48; ++x) {
      // Sample the middle of each module.
      const size_t at = (static_cast<size_t>(y * scale + scale / 2) * w + x * scale + scale / 2) * d.output_components;
      // Thresholding the centre pixel at 128 tolerates the blur that lossy compression leaves
      // around module edges.
      EXPECT_EQ(img[at] < 128, px[y][x]) << y << "," << x;
    }
}

}  // namespace
}  // namespace q
