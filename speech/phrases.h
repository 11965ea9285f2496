// Contextual phrases as the recogniser uses them: the decoder words each phrase is heard as,
// and the spelling the transcript shows when those words are heard in a row. Pure functions;
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace earshot::speech {

struct ContextPhrase {
  // The phrase as given, trimmed: how the transcript writes a run of `words`.
  std::string spelling;
  // Decoder words: lower-case ASCII letters and inner apostrophes.
  std::vector<std::string> words;
  // Whether every piece of the phrase became a word, so that `spelling` stands for exactly
  // what is heard. A phrase with digits, symbols or emoji only lends its words.
  bool spellable = false;
};

// The decoder word for one piece of text: accents stripped, case folded, surrounding
// punctuation dropped. Empty when the piece is not made of Latin letters and apostrophes.
std::string decoderWord(std::string_view piece);

// Splits each phrase at white space and hyphens into decoder words. Phrases without any word
// are left out. Invalid UTF-8 is tolerated.
std::vector<ContextPhrase> parsePhrases(const std::vector<std::string>& phrases);

}  // namespace earshot::speech
