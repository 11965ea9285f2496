#include "speech/phrases.h"

#include <utf8proc.h>

#include <cstdlib>

#include "base/text.h"

namespace earshot::speech {
namespace {

// Longer pieces are not words anyone says; they would only cost decoder time.
constexpr std::size_t kMaxWordBytes = 40;

bool isLetter(char c) {
  return c >= 'a' && c <= 'z';
}

// NFKD, case-folded, marks stripped: "Siobhán" becomes "siobhan". Typographic apostrophes
// become ASCII ones first.
std::string fold(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2019 RIGHT SINGLE QUOTATION MARK and U+02BC MODIFIER LETTER APOSTROPHE.
    if (text.compare(i, 3, "\xE2\x80\x99") == 0) {
      plain += '\'';
      i += 2;
    } else if (text.compare(i, 2, "\xCA\xBC") == 0) {
      plain += '\'';
      i += 1;
    } else {
      plain += text[i];
    }
  }
  std::string valid = text::repairUtf8(plain);
  utf8proc_uint8_t* folded = nullptr;
  utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
      static_cast<utf8proc_ssize_t>(valid.size()), &folded,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE |
                                     UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK | UTF8PROC_IGNORE));
  std::string result;
  if (length >= 0) result.assign(reinterpret_cast<char*>(folded), static_cast<std::size_t>(length));
  std::free(folded);
  return result;
}

bool isSurroundingPunctuation(char c) {
  static constexpr std::string_view kPunctuation = ".,;:!?\"'()[]{}<>";
  return kPunctuation.find(c) != std::string_view::npos;
}

std::string wordOfFolded(std::string_view piece) {
  while (!piece.empty() && isSurroundingPunctuation(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && isSurroundingPunctuation(piece.back())) piece.remove_suffix(1);
  if (piece.empty() || piece.size() > kMaxWordBytes) return {};
  for (char c : piece) {
    if (!isLetter(c) && c != '\'') return {};
  }
  return std::string(piece);
}

// Pieces of folded text separated by ASCII white space or hyphens. Other separators (such as
// no-break spaces) were turned into spaces by the compatibility mapping.
std::vector<std::string_view> pieces(std::string_view folded) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= folded.size(); ++i) {
    bool separator = i == folded.size() || folded[i] == ' ' || folded[i] == '-' ||
                     (folded[i] >= '\t' && folded[i] <= '\r');
    if (!separator) continue;
    if (i > start) result.push_back(folded.substr(start, i - start));
    start = i + 1;
  }
  return result;
}

}  // namespace

std::string decoderWord(std::string_view piece) {
  return wordOfFolded(fold(piece));
}

std::vector<ContextPhrase> parsePhrases(const std::vector<std::string>& phrases) {
  std::vector<ContextPhrase> result;
  for (const std::string& phrase : phrases) {
    std::string folded = fold(phrase);
    ContextPhrase parsed;
    parsed.spellable = true;
    for (std::string_view piece : pieces(folded)) {
      std::string word = wordOfFolded(piece);
      if (word.empty()) {
        parsed.spellable = false;
      } else {
        parsed.words.push_back(std::move(word));
      }
    }
    if (parsed.words.empty()) continue;
    parsed.spelling = text::trimWhitespaceAndNewlines(text::repairUtf8(phrase));
    result.push_back(std::move(parsed));
  }
  return result;
}

}  // namespace earshot::speech
