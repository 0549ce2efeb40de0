#!/usr/bin/python3
"""Share of the words of a generated text that occur in a corpus.

Usage: bench/words_in_corpus.py CORPUS_FILE < text
A word is a run of letters (apostrophes inside count as letters); case is
ignored. The last word is left out when the text ends inside it (the sample
was cut at its character budget). Prints the share and the words not found.
"""
import re
import sys

WORD = re.compile(r"[A-Za-z]+(?:'[A-Za-z]+)*")


def main():
    corpus = open(sys.argv[1], encoding="utf-8", errors="replace").read()
    known = {w.lower() for w in WORD.findall(corpus)}
    text = sys.stdin.read().rstrip("\n")
    words = [m.group(0) for m in WORD.finditer(text)]
    if words and text.endswith(words[-1]):
        words = words[:-1]
    missing = [w for w in words if w.lower() not in known]
    share = 1.0 - len(missing) / len(words) if words else 0.0
    print(f"{len(words) - len(missing)}/{len(words)} words in the corpus ({100 * share:.0f}%); not found: {' '.join(missing)}")


if __name__ == "__main__":
    main()
