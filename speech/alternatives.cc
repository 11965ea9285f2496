#include "speech/alternatives.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace earshot::speech {
namespace {

// The shortest run of words that counts as filler.
constexpr std::size_t kShortestFillerRun = 3;
// A word of at most this many letters repeated is filler.
constexpr std::size_t kLongestFillerWord = 3;

// The words of `text` in lower case, without the punctuation around them.
std::vector<std::string> wordsOf(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isspace(byte)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (!std::ispunct(byte) || c == '\'') {
      word += static_cast<char>(std::tolower(byte));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The longest filler run in `text`, or 0 when it has none.
std::size_t longestFillerRun(std::string_view text) {
  std::vector<std::string> words = wordsOf(text);
  std::size_t longest = 0;
  std::size_t same = 0;
  std::size_t letters = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool repeated = i > 0 && words[i] == words[i - 1];
    same = repeated && words[i].size() <= kLongestFillerWord ? same + 1 : 1;
    letters = words[i].size() == 1 ? letters + 1 : 0;
    longest = std::max({longest, same, letters});
  }
  return longest >= kShortestFillerRun ? longest : 0;
}

}  // namespace

std::vector<std::string> chooseAlternatives(const std::vector<std::string>& hypotheses,
                                            std::string_view finalText) {
  std::string settled = text::trimWhitespaceAndNewlines(finalText);
  std::size_t allowedRun = longestFillerRun(settled);
  std::vector<std::string> kept;
  for (const std::string& hypothesis : hypotheses) {
    if (kept.size() == kMostAlternatives) break;
    if (!text::isValidUtf8(hypothesis)) continue;
    std::string text = text::trimWhitespaceAndNewlines(hypothesis);
    if (text.empty() || text::equivalent(text, settled) || longestFillerRun(text) > allowedRun)
      continue;
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const std::string& k) { return text::equivalent(k, text); })) {
      continue;
    }
    kept.push_back(std::move(text));
  }
  return kept;
}

}  // namespace earshot::speech
