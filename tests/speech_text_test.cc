// The recogniser's pure parts: contextual phrases into decoder words, and decoder words
// into result text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pocketsphinx/phrases.h"
#include "platform/pocketsphinx/pronouncer.h"
#include "platform/pocketsphinx/transcript.h"

namespace earshot::speech {
namespace {

// Table-driven checks of text going into and coming out of the recogniser, with no audio or
// decoder involved. Phrases go through parsePhrases, whose result is checked directly here and
// also feeds formatTranscript, which restores each phrase's own spelling in the split decoder
// tokens. Pronunciations are checked as exact phone strings. The tests share no state, so they can
// run in any order.
TEST(SpeechPhrases, SplitsFoldsAndJudgesSpellability) {
  struct Case {
    std::string phrase;
    std::vector<std::string> words;
    // Not compared when words is empty, since such a phrase yields no entry to hold the flag.
    bool spellable;
  };
  const Case cases[] = {
      {"Grafana", {"grafana"}, true},
      {"  Ngozi Okonjo-Iweala ", {"ngozi", "okonjo", "iweala"}, true},
      {"Siobhán", {"siobhan"}, true},
      {"Zoë's", {"zoe's"}, true},
      {"O\xE2\x80\x99"
       "Brien",
       {"o'brien"},
       true},
      {"Dr. Who?", {"dr", "who"}, true},
      {"C++ compiler", {"compiler"}, false},
      {"R2D2 rocks", {"rocks"}, false},
      {"launch \xF0\x9F\x9A\x80", {"launch"}, false},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", {}, false},  // Cyrillic
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", {}, false},
      {"", {}, false},
      {"caf\xFF"
       "e",
       {},
       false},  // invalid UTF-8
  };
  for (const Case& c : cases) {
    std::vector<ContextPhrase> parsed = parsePhrases({c.phrase});
    if (c.words.empty()) {
      EXPECT_TRUE(parsed.empty()) << c.phrase;
      continue;
    }
    // Must be fatal: the checks below index parsed[0], which does not exist in an empty result.
    ASSERT_EQ(parsed.size(), 1u) << c.phrase;
    EXPECT_EQ(parsed[0].words, c.words) << c.phrase;
    // Words can survive in a phrase that is not spellable: "C++ compiler" keeps "compiler" but is
    // false, while "Dr. Who?" loses only punctuation and stays true.
    EXPECT_EQ(parsed[0].spellable, c.spellable) << c.phrase;
  }
  EXPECT_EQ(parsePhrases({"  Ngozi  "})[0].spelling, "Ngozi");
}

TEST(SpeechTranscript, FormatsDecoderWords) {
  // Every row gets the whole list, so a row also shows which phrases must not match: "call ngozi
  // today" stays lower-case because only the full three-word name is listed.
  const std::vector<ContextPhrase> phrases =
      parsePhrases({"Grafana", "Ngozi Okonjo-Iweala", "iPhone", "open the", "Yahoo!"});
  struct Case {
    std::string hypothesis;
    bool fullStop;
    std::string text;
  };
  // A phrase's spelling outranks sentence rules: "open the" keeps its small first letter, and
  // "Yahoo!" gets no full stop after its own mark.
  const Case cases[] = {
      {"", false, ""},
      {"", true, ""},
      {"hello world", false, "Hello world"},
      {"hello world", true, "Hello world."},
      {"<s> hello <sil> [NOISE] ++UH++ world </s>", false, "Hello world"},
      {"read(2) the book(3)", false, "Read the book"},
      {"dashboard# ready", false, "Dashboard ready"},
      {"i think i'm sure i'll go i've been i'd say", false,
       "I think I'm sure I'll go I've been I'd say"},
      {"idea is it", false, "Idea is it"},
      {"check grafana now", true, "Check Grafana now."},
      {"call ngozi okonjo iweala today", false, "Call Ngozi Okonjo-Iweala today"},
      {"call ngozi today", false, "Call ngozi today"},
      {"iphone is here", false, "iPhone is here"},
      {"open the grafana dashboard", true, "open the Grafana dashboard."},
      {"i use yahoo", true, "I use Yahoo!"},
      {"GRAFANA", false, "Grafana"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTranscript(splitTokens(c.hypothesis), phrases, c.fullStop), c.text)
        << c.hypothesis;
  }
}

TEST(SpeechPronouncer, GivesModelPhonesOrNothing) {
  EXPECT_EQ(pronounce("grafana"), "G R EY F AE N AH");
  EXPECT_EQ(pronounce("kwame"), "K W EY M");
  // Input without a single letter gives nullopt, not an empty string.
  EXPECT_EQ(pronounce(""), std::nullopt);
  EXPECT_EQ(pronounce("'"), std::nullopt);
  // Letter-to-sound rules cover any string of letters, however long.
  EXPECT_TRUE(pronounce(std::string(40, 'q')).has_value());
}

}  // namespace
}  // namespace earshot::speech
