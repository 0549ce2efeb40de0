#pragma once
// The character vocabulary and the cutting of texts into fixed-length windows
// of token ids.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace q {

using TokenId = std::size_t;
// Exactly window_len token ids.
using Window = std::vector<TokenId>;

// Ids 0 to 5 are the reserved characters U+0000 to U+0005.
inline constexpr TokenId PAD_ID = 0;  // fills short windows
inline constexpr TokenId UNK_ID = 1;  // every character the vocabulary lacks
inline constexpr std::size_t RESERVED_IDS = 6;

class Vocab {
 public:
  Vocab() = default;
  // From a saved id-ordered list (a checkpoint's vocab_itos); for a character
  // listed twice the first position wins.
  static Vocab from_itos(std::vector<char32_t> itos);

  std::size_t size() const { return itos_.size(); }
  const std::vector<char32_t>& itos() const { return itos_; }
  // The id of c, or UNK_ID.
  TokenId id_of(char32_t c) const;
  // Each character of the UTF-8 text as an id.
  std::vector<TokenId> encode(std::string_view text) const;
  // The character of an id (the id must be below size()).
  char32_t decode(TokenId id) const;
  // The UTF-8 text of a list of ids.
  std::string decode_text(const std::vector<TokenId>& ids) const;

  friend bool operator==(const Vocab& a, const Vocab& b) { return a.itos_ == b.itos_; }

 private:
  std::vector<char32_t> itos_;
  std::unordered_map<char32_t, TokenId> stoi_;
};

// The reserved ids, then every distinct character of the texts in ascending code-point order.
Vocab build_vocab(const std::vector<std::string>& texts);

// The text's ids cut into consecutive windows of window_len ids; a short last
// piece is padded with PAD_ID, except that a last piece of a single id is
// dropped when it is not the only piece.
std::vector<Window> encode_windows(const Vocab& vocab, std::string_view text, std::size_t window_len);

}  // namespace q
