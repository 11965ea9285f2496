// Which hypotheses a final offers as alternatives: the best three that say something else than
// the final text and each other, without filler runs the final text has not got.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/alternatives.h"

namespace earshot::speech {
namespace {

using Texts = std::vector<std::string>;

// Hypotheses are listed best first, and whole vectors are compared, so an extra, missing or
// reordered alternative fails.
TEST(Alternatives, KeepTheBestFewThatSaySomethingElse) {
  struct Case {
    const char* name;
    std::string finalText;
    Texts hypotheses;
    Texts kept;
  };
  // In the second case a difference of capitals or a comma is enough to be kept; the repeated
  // "hello there" is dropped, and "Hello their." falls away as the fourth. Three of "the" or four
  // single letters in a row count as filler, while three of "very" do not. Single letters pass
  // when the final text has a run of them too, but nine of the same letter still do not.
  const std::vector<Case> cases = {
      {"the final itself, trimmed or not, and blanks",
       "Hello there.",
       {"Hello there.", " Hello there.\n", "", "  ", "Yellow there."},
       {"Yellow there."}},
      {"repeats, and at most three, best first",
       "Hello there.",
       {"hello there", "Hello, there.", "hello there", "Yellow there.", "Hello their."},
       {"hello there", "Hello, there.", "Yellow there."}},
      {"invalid UTF-8", "Hello there.", {"bad \xFF", "Hallo there."}, {"Hallo there."}},
      {"a short word repeated",
       "For you I ask.",
       {"For you a a a a a a a a I ask.", "For you the the the ask.", "For you I asked."},
       {"For you I asked."}},
      {"single letters in a row",
       "Will add unlimited underwear.",
       {"Will add unlimited paternity I I I I I I I.", "Plan a b c d.", "Will add unlimited."},
       {"Will add unlimited."}},
      {"two of a word, or a longer word repeated, is speech",
       "No no.",
       {"No no no.", "Know no.", "Very very very good."},
       {"Know no.", "Very very very good."}},
      {"a name spelled out in the final may be spelled in its alternatives",
       "Am I s p n.",
       {"Am I s d n.", "Am I as the end a a a a a a a a a and b s.", "Am I s t n."},
       {"Am I s d n.", "Am I s t n."}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseAlternatives(c.hypotheses, c.finalText), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace earshot::speech
