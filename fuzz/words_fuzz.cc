// Fuzzes the recogniser's contextual words: any phrase list through parsePhrases, each word
// it yields through flite's pronouncer, and decoder tokens (the phrases' words, marks and
// non-words mixed in) through formatTranscript. Phrases must give decoder words of plain
// letters and inner apostrophes, pronunciations must use only the acoustic model's phones, and
// a transcript must be valid UTF-8 (an event with invalid UTF-8 would be dropped).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engines/pocketsphinx/pronouncer.h"
#include "engines/pocketsphinx/word_marks.h"
#include "speech/phrases.h"
#include "speech/transcript.h"

namespace {

using namespace earshot;
using speech::ContextPhrase;

// Pronouncing is slow; a few words per input are enough.
constexpr std::size_t kPronouncedPerInput = 8;

void check(bool condition) {
  if (!condition) std::abort();
}

const std::set<std::string_view>& modelPhones() {
  static const std::set<std::string_view> phones = {
      "AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
      "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
      "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};
  return phones;
}

void checkWord(const std::string& word) {
  check(!word.empty() && word.size() <= 40);
  check(word.front() != '\'' && word.back() != '\'');
  for (char c : word) check((c >= 'a' && c <= 'z') || c == '\'');
  check(speech::decoderWord(word) == word);
}

void checkPronunciation(const std::string& word) {
  std::optional<std::string> phones = pocketsphinx::pronounce(word);
  if (!phones) return;
  check(!phones->empty());
  std::string_view rest = *phones;
  while (true) {
    std::size_t space = rest.find(' ');
    check(modelPhones().contains(rest.substr(0, space)));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
}

// A decoder token: a word of a phrase (in any case, sometimes with a mark), or a token of
// the decoder's own.
std::string tokenFrom(FuzzedDataProvider& input, const std::vector<ContextPhrase>& phrases) {
  static const char* const kOwn[] = {"<s>",   "</s>", "<sil>", "[NOISE]", "++FILLER++", "i", "i'm",
                                     "hello", "x(2)", "(",     ")",       "#",          "'"};
  if (!phrases.empty() && input.ConsumeBool()) {
    const ContextPhrase& phrase =
        phrases[input.ConsumeIntegralInRange<std::size_t>(0, phrases.size() - 1)];
    std::string word =
        phrase.words[input.ConsumeIntegralInRange<std::size_t>(0, phrase.words.size() - 1)];
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 1:
        return pocketsphinx::contextCopy(word);
      case 2:
        return word + "(2)";
      default:
        return word;
    }
  }
  if (input.ConsumeBool()) return kOwn[input.ConsumeIntegralInRange<std::size_t>(0, 12)];
  // Decoder words are printable ASCII without spaces.
  std::string token = input.ConsumeRandomLengthString(12);
  for (char& c : token) c = static_cast<char>(0x21 + static_cast<unsigned char>(c) % 0x5E);
  return token.empty() ? "x" : token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::string> given(input.ConsumeIntegralInRange<std::size_t>(0, 12));
  for (std::string& phrase : given) phrase = input.ConsumeRandomLengthString(96);

  std::vector<ContextPhrase> phrases = speech::parsePhrases(given);
  check(phrases.size() <= given.size());
  std::size_t next = 0;  // phrases keep their order; each comes from one given phrase
  std::size_t pronouncedNow = 0;
  for (const ContextPhrase& phrase : phrases) {
    while (next < given.size() &&
           phrase.spelling != text::trimWhitespaceAndNewlines(text::repairUtf8(given[next]))) {
      ++next;
    }
    check(next < given.size());
    ++next;
    check(!phrase.words.empty());
    check(text::isValidUtf8(phrase.spelling));
    for (const std::string& word : phrase.words) {
      checkWord(word);
      if (pronouncedNow++ < kPronouncedPerInput) checkPronunciation(word);
    }
  }

  std::vector<std::string> tokens(input.ConsumeIntegralInRange<std::size_t>(0, 16));
  for (std::string& token : tokens) token = tokenFrom(input, phrases);
  std::vector<std::string> words;
  for (const std::string& token : tokens) words.push_back(pocketsphinx::plainWord(token));
  bool fullStop = input.ConsumeBool();
  std::string transcript = speech::formatTranscript(words, phrases, fullStop);
  check(text::isValidUtf8(transcript));
  if (fullStop && !transcript.empty()) {
    check(std::string_view(".!?").find(transcript.back()) != std::string_view::npos);
  }

  std::string hypothesis;
  for (const std::string& token : tokens) hypothesis += token + " ";
  check(speech::splitTokens(hypothesis) == tokens);
  std::vector<std::string> plain;
  for (const std::string& word : words) {
    if (!word.empty()) plain.push_back(word);
  }
  check(pocketsphinx::plainWords(hypothesis) == plain);

  // The words of one spellable phrase, heard alone, read as the first spellable phrase with
  // those words spells them.
  if (phrases.empty()) return 0;
  const ContextPhrase& heard =
      phrases[input.ConsumeIntegralInRange<std::size_t>(0, phrases.size() - 1)];
  if (!heard.spellable) return 0;
  std::vector<std::string> marked;
  for (const std::string& word : heard.words) {
    marked.push_back(
        pocketsphinx::plainWord(input.ConsumeBool() ? pocketsphinx::contextCopy(word) : word));
  }
  const ContextPhrase* first = &heard;
  for (const ContextPhrase& phrase : phrases) {
    if (phrase.spellable && phrase.words == heard.words) {
      first = &phrase;
      break;
    }
  }
  check(speech::formatTranscript(marked, phrases, false) == first->spelling);
  return 0;
}
