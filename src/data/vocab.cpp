/*
 * Maps code points to token ids. build_vocab lists the texts' distinct code points in sorted order
 * after RESERVED_IDS reserved entries, and from_itos derives the reverse map. encode gives UNK_ID
 * for unknown characters, and encode_windows cuts the ids into windows padded with PAD_ID.
 */
#include "data/vocab.h"

#include <algorithm>

#include "core/error.h"
#include "core/text.h"

namespace q {

Vocab Vocab::from_itos(std::vector<char32_t> itos) {
  Vocab v;
  v.itos_ = std::move(itos);
  v.stoi_.reserve(v.itos_.size());
  for (TokenId i = 0; i < v.itos_.size(); ++i) v.stoi_.emplace(v.itos_[i], i);  // emplace keeps the first
  return v;
}

TokenId Vocab::id_of(char32_t c) const {
  const auto it = stoi_.find(c);
  return it == stoi_.end() ? UNK_ID : it->second;
}

std::vector<TokenId> Vocab::encode(std::string_view text) const {
  std::vector<TokenId> ids;
  // There is one id per decoded code point, so the byte count is an upper bound on the id count.
  ids.reserve(text.size());
  for (char32_t c : utf8_decode(text)) ids.push_back(id_of(c));
  return ids;
}

char32_t Vocab::decode(TokenId id) const {
  if (id >= itos_.size()) fatal("token id outside the vocabulary");
  return itos_[id];
}

std::string Vocab::decode_text(const std::vector<TokenId>& ids) const {
  std::string out;
  for (TokenId id : ids) utf8_append(out, decode(id));
  return out;
}

Vocab build_vocab(const std::vector<std::string>& texts) {
  std::vector<char32_t> chars;
  for (const auto& t : texts) {
    const auto cps = utf8_decode(t);
    chars.insert(chars.end(), cps.begin(), cps.end());
    // Keep the working set small on large corpora.
    if (chars.size() > (1u << 20)) {
      std::sort(chars.begin(), chars.end());
      chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    }
  }
  // The code points added since the last deduplication are not yet merged.
  std::sort(chars.begin(), chars.end());
  chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
  std::vector<char32_t> itos;
  itos.reserve(RESERVED_IDS + chars.size());
  // Ids below RESERVED_IDS decode to the code point of the same value.
  for (char32_t c = 0; c < RESERVED_IDS; ++c) itos.push_back(c);
  // A text holding one of the reserved characters lists it a second time; its
  // first position (the reserved id) is the one used.
  itos.insert(itos.end(), chars.begin(), chars.end());
  return Vocab::from_itos(std::move(itos));
}

std::vector<Window> encode_windows(const Vocab& vocab, std::string_view text, std::size_t window_len) {
  // A window length of zero would never advance start.
  if (window_len == 0) fatal("window length must be positive");
  const std::vector<TokenId> ids = vocab.encode(text);
  std::vector<Window> out;
  for (std::size_t start = 0; start < ids.size(); start += window_len) {
    const std::size_t n = std::min(window_len, ids.size() - start);
    // With window_len 4, nine ids give two windows and drop the ninth. Ten ids give a third window
    // of two ids and two PAD_IDs. A one-id text still keeps its window, because its start is 0.
    if (n == 1 && start > 0) break;
    Window w(window_len, PAD_ID);
    std::copy_n(ids.begin() + static_cast<std::ptrdiff_t>(start), n, w.begin());
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace q
