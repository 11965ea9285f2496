// PocketSphinx's word marks, read in one place: fillers, alternate pronunciations and the
// vocabulary's context copies never reach a word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/pocketsphinx/word_marks.h"

namespace earshot::pocketsphinx {
namespace {

TEST(WordMarks, TokensBecomePlainWords) {
  struct Case {
    std::string token;
    std::string word;  // empty: a filler
  };
  const Case cases[] = {
      {"hello", "hello"},
      {"read(2)", "read"},
      {"book(12)", "book"},
      {"the#", "the"},
      {contextCopy("can"), "can"},
      {"<s>", ""},
      {"</s>", ""},
      {"<sil>", ""},
      {"[NOISE]", ""},
      {"[SPEECH]", ""},
      {"+BREATH+", ""},
      {"++NOISE++", ""},
      {"", ""},
      // Not marks: kept as they are.
      {"(2)", "(2)"},
      {"word(x)", "word(x)"},
      {"a.m.", "a.m."},
      {"+", "+"},
      {"<", "<"},
      {"o'clock", "o'clock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainWord(c.token), c.word) << c.token;
    EXPECT_EQ(isFiller(c.token), c.word.empty()) << c.token;
  }
  EXPECT_EQ(withoutAlternateMark("read(2)"), "read");
  EXPECT_EQ(withoutAlternateMark("the#"), "the#");
}

TEST(WordMarks, AHypothesisBecomesItsWords) {
  EXPECT_EQ(plainWords("<s> read(2) the# book <sil> [NOISE] ++UH++ now </s>"),
            (std::vector<std::string>{"read", "the", "book", "now"}));
  EXPECT_EQ(plainWords("  hello   world "), (std::vector<std::string>{"hello", "world"}));
  EXPECT_TRUE(plainWords("").empty());
  EXPECT_TRUE(plainWords("<s> <sil> </s>").empty());
}

}  // namespace
}  // namespace earshot::pocketsphinx
