#!/usr/bin/env python3
"""Writes bench/sets/heldout.tsv, the held-out set's list, from the transcripts Debian's
asterisk-core-sounds-en ships (core-sounds-en.txt.gz, lines "name: Text."), by one rule:
a prompt of the top folder that exists as G.722 (asterisk-core-sounds-en-g722) and whose text
is plain words (letters, spaces and . , ? ! ' - only: no digits, brackets, "#", "*" or notes;
no abbreviation of two or more capitals, which is spoken letter by letter), the first of each
text, in name order; of those, COUNT evenly spaced. The words are the text as
speech_fixtures.words compares them. Rerun only to rebuild the list, never to choose a prompt.

    python3 bench/heldout_list.py
"""

import gzip
import os
import re
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tools"))

from speech_fixtures import words  # noqa: E402

TRANSCRIPTS = "/usr/share/doc/asterisk-core-sounds-en/core-sounds-en.txt.gz"
# The voice's own folder; .../sounds/en is an alternative that may name another voice.
PROMPTS = "/usr/share/asterisk/sounds/en_US_f_Allison"
COUNT = 150
NOT_PLAIN = re.compile(r"[^A-Za-z ,.?!'-]|\b[A-Z]{2,}\b")


def eligible():
    """[(path of the .g722 file, words)] of every prompt the rule admits, in name order."""
    prompts = {}
    with gzip.open(TRANSCRIPTS, "rt", encoding="utf-8") as f:
        for line in f:
            name, colon, text = line.partition(":")
            name, text = name.strip(), text.strip()
            if not colon or line.startswith(";") or "/" in name or NOT_PLAIN.search(text):
                continue
            path = os.path.join(PROMPTS, name + ".g722")
            if os.path.exists(path) and words(text):
                prompts[name] = (path, " ".join(words(text)))
    chosen, texts = [], set()
    for name in sorted(prompts):
        path, said = prompts[name]
        if said not in texts:
            texts.add(said)
            chosen.append((path, said))
    return chosen


def main():
    if not os.path.exists(TRANSCRIPTS):
        sys.exit(f"{TRANSCRIPTS} is missing: install asterisk-core-sounds-en (make deps)")
    prompts = eligible()
    picked = [prompts[i * len(prompts) // COUNT] for i in range(min(COUNT, len(prompts)))]
    with open(os.path.join(BENCH, "sets", "heldout.tsv"), "w", encoding="utf-8") as f:
        f.write("file\twords\n")
        for path, said in picked:
            f.write(f"{path}\t{said}\n")
    print(f"{len(picked)} of {len(prompts)} eligible prompts")


if __name__ == "__main__":
    main()
