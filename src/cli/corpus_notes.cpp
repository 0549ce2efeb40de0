/*
 * Prints notes about a loaded corpus: a warning when whitespace was stripped from text where
 * spaces make up a large share, and, only for a continued run, the share of characters outside the
 * checkpoint's vocabulary, with a further warning above UNKNOWN_WARN_SHARE.
 */
#include "cli/corpus_notes.h"

#include <fmt/format.h>

#include <cstdio>

#include "ui/screen.h"

namespace q {

void print_corpus_notes(const Corpus& corpus, bool continuing) {
  if (!corpus.spaces_kept && corpus.space_share >= WORD_SEPARATED_SPACE_SHARE) {
    // Standard output is flushed before each warning so the warning on standard error appears
    // after anything already printed.
    std::fflush(stdout);
    print_err(fmt::format("{} 这份语料是用空格分隔的词（空格约占 {:.0f}% 的字符）：读取时去掉了所有空白，"
                          "模型学不会写空格；加 --keep-spaces 可把空格留作一个字符\n",
                          yellow("注意"), corpus.space_share * 100.0));
  }
  if (!continuing) return;
  const double share = unknown_share(corpus.train);
  if (share <= 0.0) return;
  print_out(kv_line("词表外", fmt::format("{:.1f}% 的字符不在检查点词表里，都按同一个未知字符训练", share * 100.0)) +
            "\n");
  if (share > UNKNOWN_WARN_SHARE) {
    std::fflush(stdout);
    print_err(fmt::format("{} {:.1f}% 的字符检查点不认识（超过 {:.0f}%）：它们的损失几乎不说明什么；"
                          "续训请用与检查点相同或相近的语料，或从头训练\n",
                          yellow("注意"), share * 100.0, UNKNOWN_WARN_SHARE * 100.0));
  }
}

}  // namespace q
