#include "cli/models_table.h"

#include <gtest/gtest.h>

#include "ui/screen.h"
#include "ui/size_text.h"

namespace q {
namespace {

TEST(FitCell, CutsAndPadsToExactColumns) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 5, "abc  "},
      {"abcdef", 3, "abc"},
      {"abcdef", 0, ""},
      // Wide characters take two columns; one that would overflow is left out.
      {"训练中", 4, "训练"},
      {"a训练", 4, "a训 "},
      // A coloured text that fits keeps its sequences and is padded by its visible width.
      {"\x1b[36m›\x1b[0m", 3, "\x1b[36m›\x1b[0m  "},
      // A cut coloured text keeps the opening sequence and is closed with a reset.
      {"\x1b[2mabcdef\x1b[0m", 3, "\x1b[2mabc\x1b[0m"},
      {"\x1b[32m← 最新，chat\x1b[0m", 5, "\x1b[32m← 最\x1b[0m "},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_cell(c.text, c.width), c.want) << c.text << " / " << c.width;
}

TEST(SizeText, UnitsAndRounding) {
  EXPECT_EQ(size_text(0), "0 B");
  EXPECT_EQ(size_text(1023), "1023 B");
  EXPECT_EQ(size_text(1024), "1 KB");
  EXPECT_EQ(size_text(2048), "2 KB");
  EXPECT_EQ(size_text(2047), "2 KB");
  EXPECT_EQ(size_text(1048575), "1024 KB");
  EXPECT_EQ(size_text(1048576), "1.0 MB");
  EXPECT_EQ(size_text(3145728), "3.0 MB");
  EXPECT_EQ(size_text(3200000), "3.1 MB");
}

TEST(ShortModelName, KeepsWhatTellsFilesApart) {
  struct Case {
    std::string name;
    std::string kind;
    std::size_t width;
    std::string want;
  };
  const std::string n = "quorridge-trained-tang-poems-d32-l2-h4-20250101-093000.json";
  const Case cases[] = {
      // Without the kind's lead and ".json" when that fits.
      {n, "trained", 40, "tang-poems-d32-l2-h4-20250101-093000"},
      // Narrower: the start and the whole time stamp around "…".
      {n, "trained", 27, "tang-poems-…20250101-093000"},
      {n, "trained", 16, "…20250101-093000"},
      {n, "trained", 9, "…1-093000"},
      // Other names keep their text, cut in the same way.
      {"model_best.json", "其他", 10, "model_best"},
      {"model_best.json", "其他", 8, "…el_best"},
  };
  for (const Case& c : cases) {
    const std::string got = short_model_name(c.name, c.kind, c.width);
    EXPECT_EQ(got, c.want) << c.name << " / " << c.width;
    EXPECT_LE(display_width(got), c.width);
  }
}

}  // namespace
}  // namespace q
