#include "speech/transcript.h"

#include <cctype>

namespace earshot::speech {
namespace {

std::string lowerCase(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool isPronounI(std::string_view word) {
  return word == "i" || word == "i'm" || word == "i'll" || word == "i've" || word == "i'd";
}

// The longest spellable phrase whose words start at words[at], or null.
const ContextPhrase* phraseAt(const std::vector<std::string>& words, std::size_t at,
                              const std::vector<ContextPhrase>& phrases) {
  const ContextPhrase* best = nullptr;
  for (const ContextPhrase& phrase : phrases) {
    if (!phrase.spellable || at + phrase.words.size() > words.size()) continue;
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
  std::vector<std::string> words;
  for (const std::string& word : heard) {
    if (!word.empty()) words.push_back(lowerCase(word));
  }

  std::string text;
  bool startsWithPhrase = false;
  for (std::size_t i = 0; i < words.size();) {
    if (!text.empty()) text += ' ';
    if (const ContextPhrase* phrase = phraseAt(words, i, phrases)) {
      if (i == 0) startsWithPhrase = true;
      text += phrase->spelling;
      i += phrase->words.size();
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
    text += '.';
  }
  return text;
}

std::vector<std::string> splitTokens(std::string_view hypothesis) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= hypothesis.size(); ++i) {
    if (i < hypothesis.size() && hypothesis[i] != ' ') continue;
    if (i > start) tokens.emplace_back(hypothesis.substr(start, i - start));
    start = i + 1;
  }
  return tokens;
}

}  // namespace earshot::speech
