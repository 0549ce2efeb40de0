/*
 * Checks that build_vocab places the six reserved ids before the texts' distinct characters in
 * code-point order, that from_itos keeps a repeated character's first id, and that encode_windows
 * pads a short last piece but drops a lone last id.
 */
#include "data/vocab.h"

#include <gtest/gtest.h>

namespace q {
namespace {

TEST(Vocab, ReservedIdsThenCharactersInCodePointOrder) {
  const Vocab v = build_vocab({"ba", "ab"});
  EXPECT_EQ(v.itos(), (std::vector<char32_t>{0, 1, 2, 3, 4, 5, U'a', U'b'}));
  EXPECT_EQ(v.id_of(U'a'), 6u);
  EXPECT_EQ(v.encode("abz"), (std::vector<TokenId>{6, 7, UNK_ID}));
  EXPECT_EQ(v.decode_text({7, 6}), "ba");

  const Vocab cjk = build_vocab({"递归", "a递"});
  // Six reserved ids plus a, 归 and 递 make nine.
  EXPECT_EQ(cjk.size(), 9u);
  EXPECT_EQ(cjk.decode(8), U'递');  // U+9012 after U+5F52 (归)
}

TEST(Vocab, SavedListFirstPositionWins) {
  const Vocab v = Vocab::from_itos({0, 1, 2, 3, 4, 5, U'x', U'y', U'x'});
  EXPECT_EQ(v.size(), 9u);
  EXPECT_EQ(v.id_of(U'x'), 6u);
  EXPECT_EQ(v.id_of(U'q'), UNK_ID);
  EXPECT_EQ(v, Vocab::from_itos(v.itos()));
}

TEST(Windows, CutPadAndDropLoneLastId) {
  struct Case {
    std::size_t chars, window, windows, last_fill;  // last_fill: real ids in the last window
  };
  // 66 chars in windows of 32 split 32+32+2, giving three windows; 65 split 32+32+1, so the lone
  // id is dropped and two full windows remain; {5,2} likewise drops its fifth id.
  const Case cases[] = {
      {3, 32, 1, 3}, {65, 32, 2, 32}, {66, 32, 3, 2}, {64, 32, 2, 32}, {1, 32, 1, 1}, {0, 32, 0, 0}, {5, 2, 2, 2},
  };
  // 'a' gets id 6, the value the last-window check expects for real ids.
  const Vocab v = build_vocab({"a"});
  for (const auto& c : cases) {
    const auto w = encode_windows(v, std::string(c.chars, 'a'), c.window);
    ASSERT_EQ(w.size(), c.windows) << c.chars;
    for (const auto& win : w) EXPECT_EQ(win.size(), c.window);
    if (w.empty()) continue;
    const auto& last = w.back();
    for (std::size_t i = 0; i < c.window; ++i) EXPECT_EQ(last[i], i < c.last_fill ? 6u : PAD_ID) << c.chars;
  }
}

}  // namespace
}  // namespace q
