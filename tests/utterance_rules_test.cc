#include "listener/utterance_rules.h"

#include <gtest/gtest.h>

#include <optional>

namespace earshot {
namespace {

// What an utterance settles on, from its last result (or none: the stop's fallback) and the
// text heard before it.
TEST(UtteranceRulesTest, SettleTakesTheFinalTextElseTheWordsHeardUnlessNoise) {
  struct Case {
    std::string name;
    std::optional<RecognitionResult> last;
    std::string heard;
    std::string best;
    std::string text;
    bool details;  // the final result's details describe the text
  };
  const RecognitionResult noise{.kind = ResultKind::noise};
  const RecognitionResult failed{.kind = ResultKind::failed};
  auto final = [](std::string text) {
    return RecognitionResult{.kind = ResultKind::final, .text = std::move(text)};
  };
  const Case cases[] = {
      {"final text, trimmed", final("\u3000 Hello there.\n"), "hello", "hello", "Hello there.",
       true},
      {"empty final: the words heard", final(""), "hello", "hello", "hello", false},
      {"blank final: the words heard", final(" \n"), "hello", "hello", "hello", false},
      {"blank final after blank text: the last non-blank", final(""), "  ", "hello", "hello",
       false},
      {"empty final, nothing heard", final(""), "", "", "", false},
      {"noise alone, after text", noise, "if", "if", "", false},
      {"failure: the text heard", failed, "hello world", "hello world", "hello world", false},
      {"failure after blank text", failed, " ", "hello", "hello", false},
      {"fallback: the text heard, trimmed", std::nullopt, " send it ", "send it", "send it", false},
      {"fallback, nothing heard", std::nullopt, "", "", "", false},
  };
  for (const Case& c : cases) {
    UtteranceState utterance{.number = 1, .heard = c.heard, .best = c.best};
    const RecognitionResult* last = c.last ? &*c.last : nullptr;
    Settlement settled = settle(last, utterance);
    EXPECT_EQ(settled.text, c.text) << c.name;
    EXPECT_EQ(settled.details, c.details ? last : nullptr) << c.name;
  }
}

// A call's utterance ends on a pause tick once its text has stood for the pause's length of
// decoded audio, or once its speech has run its longest; never before text is heard, but for
// speech whose words are not decoded yet, at its longest.
TEST(UtteranceRulesTest, CheckPauseWaitsForTextThenAPauseOrTheLongest) {
  struct Case {
    std::string name;
    std::string heard;
    double lastHeard;
    double decoded;
    PauseOutcome outcome;
    double speechStart = 0;
    double undecodedSpeech = 0;
  };
  const Case cases[] = {
      {"no text yet, however long", "", 0, 60, PauseOutcome::goOn},
      {"text just changed", "hello", 2.0, 2.0, PauseOutcome::goOn},
      {"short of the pause", "hello", 0.1, 1.2, PauseOutcome::goOn},
      {"exactly the pause", "hello", 0.3, 1.5, PauseOutcome::pause},
      {"a hair short: whole samples in a double", "hello", 0.1, 1.3 - 1e-9, PauseOutcome::pause},
      {"past the pause", "hello", 1.0, 5.0, PauseOutcome::pause},
      {"blank text counts as text", " ", 0, 1.2, PauseOutcome::pause},
      {"speaking on at the longest", "word 299", 29.9, 30.0, PauseOutcome::longest},
      {"speaking on, short of the longest", "word 298", 29.8, 29.9, PauseOutcome::goOn},
      {"a pause at the longest is a pause", "hello", 28.0, 30.0, PauseOutcome::pause},
      // The silence before the speech does not count.
      {"speech after 40 s of silence", "word 299", 69.9, 70.0, PauseOutcome::goOn, 40.5},
      {"its speech at the longest", "word 299", 70.4, 70.5, PauseOutcome::longest, 40.5},
      // Speech whose words are not decoded yet may have changed the text.
      {"a pause up to undecoded speech", "hello", 0.3, 2.0, PauseOutcome::pause, 0, 0.5},
      {"short of it up to undecoded speech", "hello", 0.3, 2.0, PauseOutcome::goOn, 0, 0.6},
      {"undecoded speech at the longest", "hello", 29.0, 30.0, PauseOutcome::longest, 0, 1.0},
      {"no text yet, speech undecoded at the longest", "", 0, 30.0, PauseOutcome::longest, 0, 30},
      {"no text yet, speech undecoded short of it", "", 0, 29.9, PauseOutcome::goOn, 0, 29.9},
  };
  for (const Case& c : cases) {
    UtteranceState utterance{.number = 1,
                             .heard = c.heard,
                             .lastHeard = c.lastHeard,
                             .decoded = c.decoded,
                             .undecodedSpeech = c.undecodedSpeech,
                             .speechStart = c.speechStart};
    EXPECT_EQ(checkPause(utterance, 1.2, 30), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace earshot
