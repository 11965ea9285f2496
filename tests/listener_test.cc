#include "listener/listener.h"

#include <gtest/gtest.h>

#include "tests/fakes.h"

namespace earshot::testing {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

std::shared_ptr<Listener> makeListener(FakePlatform& fake, Mode mode) {
  earshot::Setup setup;
  setup.mode = mode;
  return std::make_shared<Listener>(setup, fake.platform.makeRecognizer(mode, {}), fake.platform);
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { PAUSE_SECONDS = 1.2; }

  void start(Mode mode) {
    listener = makeListener(fake, mode);
    listener->run();
  }
  FakeRecognizer& recognizer() { return *fake.recognizer; }
  int endCalls(std::size_t i) { return recognizer().utterance(i).endCalls; }
  // Delivers a result as the recogniser would, then lets the queue handle it.
  void partial(std::size_t i, const std::string& text) {
    recognizer().partial(i, text);
    fake.drain();
  }
  void final(std::size_t i, const std::string& text) {
    recognizer().final(i, text);
    fake.drain();
  }
  void fail(std::size_t i) {
    recognizer().fail(i);
    fake.drain();
  }
  void stop() {
    fake.input.write("stop\n");
    fake.runCommandReader();
  }
  std::vector<json> events() const { return fake.out.events(); }
  Lines types() const { return fake.out.types(); }
  // The run ended with status 0 and "ended" was its last line.
  void expectEndedNormally() {
    ASSERT_EQ(fake.out.exits, std::vector<int>{0});
    EXPECT_EQ(types().back(), "ended");
    EXPECT_TRUE(fake.out.afterExit.empty());
  }

  FakePlatform fake;
  std::shared_ptr<Listener> listener;
};

TEST_F(ListenerTest, DictationReportsPartialsThenOneFinalAndEnds) {
  start(Mode::dictation);
  partial(0, "hello");
  partial(0, "hello world");
  final(0, "hello world");

  std::vector<json> e = events();
  ASSERT_EQ(types(), (Lines{"listening", "partial", "partial", "final", "ended"}));
  EXPECT_EQ(e[1]["text"], "hello");
  EXPECT_EQ(e[2]["text"], "hello world");
  EXPECT_EQ(e[3]["text"], "hello world");
  expectEndedNormally();
  EXPECT_EQ(fake.mic.calls, (Lines{"open", "close"}));
  EXPECT_EQ(fake.queueLabels, Lines{"listen"});
  EXPECT_EQ(fake.microphonesMade, 1);
  ASSERT_EQ(recognizer().expected.size(), 1u) << "the recogniser learns the format first";
  EXPECT_EQ(recognizer().expected[0].sampleRate, 48000);
}

TEST_F(ListenerTest, FinalEqualToLastPartialSendsNoExtraPartial) {
  start(Mode::dictation);
  partial(0, "hello");
  final(0, "hello");
  EXPECT_EQ(types(), (Lines{"listening", "partial", "final", "ended"}));
}

TEST_F(ListenerTest, FinalWithNewTextSendsItUntrimmedThenTrimmed) {
  start(Mode::dictation);
  final(0, "\u3000 hello there\n");
  std::vector<json> e = events();
  ASSERT_EQ(types(), (Lines{"listening", "partial", "final", "ended"}));
  EXPECT_EQ(e[1]["text"], "\u3000 hello there\n");
  EXPECT_EQ(e[2]["text"], "hello there");
}

TEST_F(ListenerTest, BlankTextFallsBackToTheWordsHeard) {
  struct Case {
    std::string name;
    std::function<void(FakeRecognizer&)> end;
    Lines types;
  };
  const std::vector<Case> cases = {
      {"empty final",
       [](FakeRecognizer& r) { r.final(0, ""); },
       {"listening", "partial", "final", "ended"}},
      {"blank final",
       [](FakeRecognizer& r) { r.final(0, " \n"); },
       {"listening", "partial", "partial", "final", "ended"}},
      {"blank partial, then a failure",
       [](FakeRecognizer& r) {
         r.partial(0, "  ");
         r.fail(0);
       },
       {"listening", "partial", "partial", "final", "ended"}},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(local, Mode::dictation);
    l->run();
    local.recognizer->partial(0, "hello");
    c.end(*local.recognizer);
    local.drain();
    std::vector<json> e = local.out.events();
    EXPECT_EQ(local.out.types(), c.types) << c.name;
    EXPECT_EQ(e[e.size() - 2]["text"], "hello") << c.name;
  }
}

TEST_F(ListenerTest, BlankFinalWithNothingHeardSendsNoFinal) {
  start(Mode::dictation);
  partial(0, "   ");
  final(0, "");
  EXPECT_EQ(types(), (Lines{"listening", "partial", "ended"}));
  expectEndedNormally();
}

TEST_F(ListenerTest, CanonicallyEquivalentTextIsNotResent) {
  start(Mode::call);
  partial(0, "caf\u00e9");
  fake.advance(1.0);
  partial(0, "cafe\u0301");
  EXPECT_EQ(types(), (Lines{"listening", "partial"}));
  // The earlier form is kept, and the pause is measured from it.
  fake.advance(0.2);
  EXPECT_EQ(endCalls(0), 1);
  final(0, "");
  EXPECT_EQ(events().back()["text"], "caf\u00e9");
}

TEST_F(ListenerTest, CallBeginsTheNextUtteranceAfterEachFinal) {
  start(Mode::call);
  partial(0, "one");
  fake.advance(1.5);
  final(0, "one");
  partial(1, "one");
  fake.advance(2.5);
  final(1, "one two");

  std::vector<json> e = events();
  ASSERT_EQ(types(), (Lines{"listening", "partial", "final", "partial", "partial", "final"}));
  EXPECT_EQ(e[3]["text"], "one") << "a new utterance reports even a repeated text";
  EXPECT_EQ(e[2]["at"], 1500);
  EXPECT_EQ(e[5]["at"], 4000);
  EXPECT_EQ(recognizer().begun.size(), 3u);
  EXPECT_TRUE(recognizer().utterance(0).abandoned) << "the handle goes with its final";
  EXPECT_TRUE(fake.out.exits.empty());
}

TEST_F(ListenerTest, ResultsOfAnEarlierUtteranceAreIgnored) {
  start(Mode::call);
  final(0, "first");
  partial(0, "stale");
  final(0, "stale");
  fail(0);
  partial(1, "second");
  std::vector<json> e = events();
  ASSERT_EQ(types(), (Lines{"listening", "partial", "final", "partial"}));
  EXPECT_EQ(e[3]["text"], "second");
}

TEST_F(ListenerTest, AFailureEndsTheUtteranceWithTheTextHeard) {
  struct Case {
    Mode mode;
    Lines types;
    std::size_t utterances;
  };
  for (const Case& c :
       {Case{Mode::call, {"listening", "partial", "partial", "final"}, 2},
        Case{Mode::dictation, {"listening", "partial", "partial", "final", "ended"}, 1}}) {
    FakePlatform local;
    auto l = makeListener(local, c.mode);
    l->run();
    local.recognizer->partial(0, "hello");
    local.recognizer->partial(0, "hello world");
    local.recognizer->fail(0);
    local.drain();
    EXPECT_EQ(local.out.types(), c.types);
    EXPECT_EQ(local.out.events()[3]["text"], "hello world");
    EXPECT_EQ(local.recognizer->begun.size(), c.utterances);
  }
}

TEST_F(ListenerTest, AtIsMonotonicMillisecondsFromConstructionTruncated) {
  struct Case {
    double seconds;
    std::int64_t at;
  };
  for (const Case& c : {Case{1.2349, 1234}, Case{0.9996, 999}, Case{0.9999, 999}}) {
    FakePlatform local;
    auto l = makeListener(local, Mode::dictation);
    local.idle(c.seconds);
    l->run();
    local.recognizer->final(0, "hi");
    local.drain();
    EXPECT_EQ(local.out.events()[2]["at"], c.at) << c.seconds;
  }
}

TEST_F(ListenerTest, AudioGoesStraightToTheRecognizerFromTheCaptureThread) {
  fake.mic.whileOpening = [this] { fake.mic.capture(); };
  start(Mode::call);
  fake.mic.capture();
  EXPECT_EQ(recognizer().heard.size(), 2u) << "no queue between them, none dropped";
  final(0, "one");
  fake.mic.capture();
  EXPECT_EQ(recognizer().heard.size(), 3u) << "audio between utterances is heard too";
  EXPECT_EQ(fake.queue->size(), 0u);
}

TEST_F(ListenerTest, MicrophoneFailuresEndTheRun) {
  struct Case {
    MicrophoneStatus status;
    std::string line;
    int exit;
  };
  for (const Case& c : {
           Case{MicrophoneStatus::none, R"({"code":"no_microphone","type":"error"})", 1},
           Case{MicrophoneStatus::busy, R"({"code":"microphone_busy","type":"error"})", 1},
           Case{MicrophoneStatus::denied, R"({"type":"denied","what":"microphone"})", 2},
       }) {
    FakePlatform local;
    local.mic.status = c.status;
    auto l = makeListener(local, Mode::dictation);
    l->run();
    EXPECT_EQ(local.out.events(), (std::vector<json>{json::parse(c.line), {{"type", "ended"}}}));
    EXPECT_EQ(local.out.exits, std::vector<int>{c.exit});
    EXPECT_EQ(local.mic.calls, Lines{"open"});
    EXPECT_TRUE(local.recognizer->begun.empty());
    EXPECT_TRUE(local.detached.empty());
  }
}

TEST_F(ListenerTest, AMicrophoneGoneForGoodEndsTheRunLostAndRestoredDoNot) {
  start(Mode::call);
  partial(0, "hello");
  fake.mic.change(MicrophoneChange::lost);
  fake.mic.change(MicrophoneChange::restored);
  fake.drain();
  EXPECT_EQ(types(), (Lines{"listening", "partial"}));
  fake.mic.change(MicrophoneChange::gone);
  EXPECT_EQ(types(), (Lines{"listening", "partial"})) << "acted on on the queue";
  fake.drain();
  EXPECT_EQ(events().back(), (json{{"type", "ended"}}));
  EXPECT_EQ(events()[2], (json{{"type", "error"}, {"code", "no_microphone"}}));
  EXPECT_EQ(fake.out.exits, std::vector<int>{1});
}

TEST_F(ListenerTest, StopEndsTheUtteranceThenTheRun) {
  start(Mode::call);
  partial(0, "hello");
  stop();
  EXPECT_EQ(endCalls(0), 1);
  partial(0, "hello there");
  final(0, "hello there");
  ASSERT_EQ(types(), (Lines{"listening", "partial", "partial", "final", "ended"}));
  expectEndedNormally();
  EXPECT_EQ(recognizer().begun.size(), 1u) << "no new utterance after a stop";
  EXPECT_EQ(fake.mic.calls.back(), "close");
}

TEST_F(ListenerTest, StopFallbackAndFinalResultRaceInEitherOrder) {
  for (bool finalFirst : {true, false}) {
    for (Mode mode : {Mode::call, Mode::dictation}) {
      FakePlatform local;
      auto l = makeListener(local, mode);
      l->run();
      local.recognizer->partial(0, "hello");
      local.drain();
      local.input.write("stop\n");
      local.runCommandReader();
      local.idle(3.9);
      EXPECT_FALSE(local.out.exited());
      if (finalFirst) {
        local.recognizer->final(0, "hello you");
        local.drain();
        local.idle(0.2);
      } else {
        local.idle(0.1);
        local.recognizer->final(0, "hello you");
        local.drain();
      }
      std::vector<json> e = local.out.events();
      ASSERT_EQ(local.out.types(),
                (finalFirst ? Lines{"listening", "partial", "partial", "final", "ended"}
                            : Lines{"listening", "partial", "final", "ended"}));
      EXPECT_EQ(e[e.size() - 2]["text"], finalFirst ? "hello you" : "hello");
      EXPECT_EQ(local.out.exits, std::vector<int>{0});
    }
  }
}

TEST_F(ListenerTest, StopFallbackReadsTheTextHeardWhenItRuns) {
  start(Mode::dictation);
  stop();
  partial(0, "late words");
  fake.idle(4.0);
  ASSERT_EQ(types(), (Lines{"listening", "partial", "final", "ended"}));
  EXPECT_EQ(events()[2]["text"], "late words");
}

TEST_F(ListenerTest, StopWithNothingHeardEndsWithoutFinal) {
  start(Mode::call);
  stop();
  fake.idle(4.0);
  EXPECT_EQ(types(), (Lines{"listening", "ended"}));
  expectEndedNormally();
}

TEST_F(ListenerTest, OnlyAnExactStopLineStops) {
  struct Case {
    std::string line;
    bool stops;
  };
  for (const Case& c : {
           Case{"stop\n", true},
           Case{" \tstop\r\n", true},
           Case{"\u00a0stop\u2003\n", true},
           Case{"STOP\n", false},
           Case{"stop now\n", false},
           Case{"\n", false},
           Case{"  \n", false},
           Case{"stop\v\n", false},
           Case{"stop\r\r\n", false},
       }) {
    FakePlatform local;
    auto l = makeListener(local, Mode::call);
    l->run();
    // A stop line ends the reading there; any other line is passed over up to the end of input.
    local.input.write(c.line + "next\n");
    local.input.close();
    local.runCommandReader();
    EXPECT_EQ(local.input.reader->readLine(),
              c.stops ? std::optional<std::string>("next") : std::nullopt)
        << c.line;
    EXPECT_EQ(local.recognizer->utterance(0).endCalls, 1) << c.line;
    EXPECT_EQ(local.out.types(), Lines{"listening"}) << c.line;
  }
}

TEST_F(ListenerTest, TheEndOfInputStopsLikeStop) {
  start(Mode::dictation);
  fake.input.write("STOP\nstop now\n");
  fake.input.close();
  fake.runCommandReader();
  EXPECT_EQ(endCalls(0), 1);
  final(0, "");
  EXPECT_EQ(types(), (Lines{"listening", "ended"}));
  expectEndedNormally();
}

TEST_F(ListenerTest, PauseTicksWaitForAFullPauseAndRepeatUntilTheFinal) {
  start(Mode::call);
  fake.advance(0.1);
  partial(0, "hello");  // 0.1 s into the audio; ticks fall at 0.3, 0.6, ...
  fake.advance(1.1);    // 1.2 s: a tick 1.1 s after the change does nothing
  EXPECT_EQ(endCalls(0), 0);
  fake.advance(0.3);  // the tick at 1.5 s, 1.4 s after the change, acts
  EXPECT_EQ(endCalls(0), 1);
  fake.advance(0.6);
  EXPECT_EQ(endCalls(0), 3);
  final(0, "hello");
  fake.advance(3.0);
  EXPECT_EQ(endCalls(0), 3);
  EXPECT_EQ(endCalls(1), 0) << "no tick before the first partial";
}

TEST_F(ListenerTest, PauseTickAtExactlyThePauseActs) {
  start(Mode::call);
  fake.advance(0.3);
  partial(0, "hello");  // exactly at the first tick's time, after it ran
  fake.advance(1.2);
  EXPECT_EQ(endCalls(0), 1);
}

TEST_F(ListenerTest, ChangingTextRestartsThePause) {
  start(Mode::call);
  for (int i = 0; i < 10; ++i) {
    partial(0, "word " + std::to_string(i));
    fake.advance(1.0);
  }
  EXPECT_EQ(endCalls(0), 0);
  fake.advance(0.2);  // the tick at 10.2 s, 1.2 s of audio after the last change
  EXPECT_EQ(endCalls(0), 1);
}

// A decoder that falls behind, or a host that stops reading (the writer blocks the queue), must
// not turn speech into a pause: only decoded audio counts.
TEST_F(ListenerTest, ThePauseIsMeasuredOnDecodedAudioNotOnTheClock) {
  start(Mode::call);
  fake.advance(0.3);
  partial(0, "hello");
  fake.idle(30.0);
  EXPECT_EQ(endCalls(0), 0);
  fake.advance(1.0);
  EXPECT_EQ(endCalls(0), 0);
  partial(0, "hello there");
  fake.advance(1.1);
  EXPECT_EQ(endCalls(0), 0);
  fake.advance(0.3);  // the first tick 1.2 s of audio after the change
  EXPECT_EQ(endCalls(0), 1);
}

TEST_F(ListenerTest, NoPauseDetectionInDictationOrWithoutText) {
  for (Mode mode : {Mode::dictation, Mode::call}) {
    FakePlatform local;
    auto l = makeListener(local, mode);
    l->run();
    if (mode == Mode::dictation) {
      local.recognizer->partial(0, "hello");
      local.drain();
    }
    local.advance(30.0);
    EXPECT_EQ(local.recognizer->utterance(0).endCalls, 0);
  }
}

TEST_F(ListenerTest, WorkOffTheListenQueueIsCaught) {
  start(Mode::call);
  EXPECT_DEATH(recognizer().utterance(0).sink({.text = "hi"}), "ran off its queue");
}

}  // namespace
}  // namespace earshot::testing
