#include "speech/transcript.h"

#include <cctype>

namespace earshot::speech {
namespace {

bool isPronounI(std::string_view word) {
  return word == "i" || word == "i'm" || word == "i'll" || word == "i've" || word == "i'd";
}

bool endsInPunctuation(std::string_view text) {
  return !text.empty() && std::ispunct(static_cast<unsigned char>(text.back()));
}

// What follows a word's last letter or digit: the punctuation an engine wrote after it.
std::string_view trailingPunctuation(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0 && std::ispunct(static_cast<unsigned char>(word[end - 1]))) --end;
  return end == 0 ? std::string_view() : word.substr(end);
}

bool anySpellable(const std::vector<ContextPhrase>& phrases) {
  for (const ContextPhrase& phrase : phrases) {
    if (phrase.spellable) return true;
  }
  return false;
}

// The longest spellable phrase whose decoder words start at words[at], or null.
const ContextPhrase* phraseAt(const std::vector<std::string>& words, std::size_t at,
                              const std::vector<ContextPhrase>& phrases) {
  const ContextPhrase* best = nullptr;
  for (const ContextPhrase& phrase : phrases) {
    if (!phrase.spellable || at + phrase.words.size() > words.size()) continue;
    // Between phrases of equal length, the earlier in the list wins.
    if (best && phrase.words.size() <= best->words.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < phrase.words.size() && matches; ++i) {
      matches = words[at + i] == phrase.words[i];
    }
    if (matches) best = &phrase;
  }
  return best;
}

}  // namespace

std::string formatTranscript(const std::vector<std::string>& heard,
                             const std::vector<ContextPhrase>& phrases, bool fullStop) {
  // The decoder words that phrases are matched on, only where a phrase can match.
  const bool matchPhrases = anySpellable(phrases);
  std::vector<std::string> words, keys;
  for (const std::string& word : heard) {
    if (word.empty()) continue;
    words.push_back(word);
    if (matchPhrases) keys.push_back(decoderWord(word));
  }

  std::string text;
  bool startsWithPhrase = false;
  for (std::size_t i = 0; i < words.size();) {
    if (!text.empty()) text += ' ';
    if (const ContextPhrase* phrase = matchPhrases ? phraseAt(keys, i, phrases) : nullptr) {
      if (i == 0) startsWithPhrase = true;
      i += phrase->words.size();
      text += phrase->spelling;
      // A spelling that ends in its own punctuation ("Yahoo!") keeps it alone.
      if (!endsInPunctuation(phrase->spelling)) text += trailingPunctuation(words[i - 1]);
      continue;
    }
    std::string word = words[i++];
    if (isPronounI(word)) word[0] = 'I';
    text += word;
  }

  if (!text.empty() && !startsWithPhrase) {
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  }
  if (fullStop && !text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') {
    // A sentence the engine left on a comma ends with the stop in its place.
    if (text.back() == ',' || text.back() == ';' || text.back() == ':') text.pop_back();
    text += '.';
  }
  return text;
}

std::string bareWord(std::string_view word) {
  constexpr std::string_view kPunctuation = ".,?!;:-\"()[]{}";
  std::size_t begin = word.find_first_not_of(kPunctuation);
  if (begin == std::string_view::npos) return "";
  std::size_t end = word.find_last_not_of(kPunctuation);
  return std::string(word.substr(begin, end - begin + 1));
}

std::vector<std::string> splitTokens(std::string_view hypothesis) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  // Goes one step past the end to flush the last token; repeated spaces give no empty ones.
  for (std::size_t i = 0; i <= hypothesis.size(); ++i) {
    if (i < hypothesis.size() && hypothesis[i] != ' ') continue;
    if (i > start) tokens.emplace_back(hypothesis.substr(start, i - start));
    start = i + 1;
  }
  return tokens;
}

}  // namespace earshot::speech
