/*
 * Recovers plain words from decoder output. plainWords() cuts at spaces and passes each piece to
 * plainWord(), which empties fillers, then strips the alternate mark and the context mark that
 * contextCopy() writes.
 */
#include "engines/pocketsphinx/word_marks.h"

#include <algorithm>
#include <cctype>

namespace earshot::pocketsphinx {
namespace {

constexpr char kContextMark = '#';

bool enclosedIn(std::string_view token, char open, char close) {
  // The length test keeps a lone "+" from counting as both opening and closing mark.
  return token.size() >= 2 && token.front() == open && token.back() == close;
}

}  // namespace

bool isFiller(std::string_view token) {
  return token.empty() || enclosedIn(token, '<', '>') || enclosedIn(token, '[', ']') ||
         enclosedIn(token, '+', '+');
}

std::string_view withoutAlternateMark(std::string_view token) {
  if (token.empty() || token.back() != ')') return token;
  std::size_t open = token.rfind('(');
  // "(2)" and "a()" come back whole. For "read(2)", open is 4 and number is the one character "2".
  if (open == std::string_view::npos || open == 0 || open + 2 >= token.size()) return token;
  std::string_view number = token.substr(open + 1, token.size() - open - 2);
  bool digits = std::all_of(number.begin(), number.end(),
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return digits ? token.substr(0, open) : token;
}

std::string plainWord(std::string_view token) {
  if (isFiller(token)) return "";
  // The alternate mark goes first because it may follow the context mark: "the#(2)" becomes
  // "the#", then "the".
  std::string_view word = withoutAlternateMark(token);
  if (!word.empty() && word.back() == kContextMark) word.remove_suffix(1);
  return std::string(word);
}

std::vector<std::string> plainWords(std::string_view hypothesis) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // Runs one past the end so the last word is cut too; doubled spaces give empty pieces, which
  // count as fillers.
  for (std::size_t i = 0; i <= hypothesis.size(); ++i) {
    if (i < hypothesis.size() && hypothesis[i] != ' ') continue;
    if (std::string word = plainWord(hypothesis.substr(start, i - start)); !word.empty())
      words.push_back(std::move(word));
    start = i + 1;
  }
  return words;
}

std::string contextCopy(std::string_view word) {
  return std::string(word) + kContextMark;
}

}  // namespace earshot::pocketsphinx
