#include "listener/listener.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/fakes.h"

namespace earshot::testing {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { PAUSE_SECONDS = 1.2; }

  void start(std::string mode, std::vector<std::string> words = {}) {
    listener = std::make_shared<Listener>(earshot::Setup{std::move(mode), std::move(words)},
                                          fake.recognizer, fake.platform);
    listener->run();
  }
  FakeRecognizer& recognizer() { return *fake.recognizer; }
  // Delivers a callback as the recogniser would, then lets the queue handle it.
  void partial(std::size_t i, const std::string& text) {
    recognizer().partial(i, text);
    fake.drain();
  }
  void final(std::size_t i, const std::string& text) {
    recognizer().final(i, text);
    fake.drain();
  }
  void error(std::size_t i) {
    recognizer().error(i);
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
  start("dictation");
  partial(0, "hello");
  partial(0, "hello world");
  final(0, "hello world");

  std::vector<json> e = events();
  ASSERT_EQ(types(), (Lines{"listening", "partial", "partial", "final", "ended"}));
  EXPECT_EQ(e[1]["text"], "hello");
  EXPECT_EQ(e[2]["text"], "hello world");
  EXPECT_EQ(e[3]["text"], "hello world");
  expectEndedNormally();
  EXPECT_EQ(fake.mic.calls,
            (Lines{"format 0", "installTap 0 1024", "prepare", "start", "stop", "removeTap 0"}));
}

TEST_F(ListenerTest, RequestsAreConfiguredForTheMode) {
  struct Case {
    std::string mode;
    TaskHint hint;
    bool punctuating;
  };
  for (const Case& c :
       {Case{"call", TaskHint::unspecified, true}, Case{"dictation", TaskHint::dictation, false}}) {
    FakePlatform local;
    local.recognizer->punctuating = c.punctuating;
    auto l = std::make_shared<Listener>(earshot::Setup{c.mode, {"Grafana", "Ngozi"}},
                                        local.recognizer, local.platform);
    l->run();
    FakeRequest& r = local.recognizer->request(0);
    EXPECT_EQ(r.onDevice, true) << c.mode;
    EXPECT_EQ(r.partials, true) << c.mode;
    EXPECT_EQ(r.phrases, (Lines{"Grafana", "Ngozi"})) << c.mode;
    EXPECT_EQ(r.hint, c.hint) << c.mode;
    EXPECT_EQ(r.punctuation, c.punctuating ? std::optional<bool>(true) : std::nullopt) << c.mode;
    EXPECT_EQ(local.queueLabels, Lines{"listen"});
    EXPECT_EQ(local.enginesMade, 1);
  }
}

TEST_F(ListenerTest, ContextualStringsAreSetEvenWhenEmpty) {
  start("dictation");
  EXPECT_EQ(recognizer().request(0).phrases, Lines{});
}

TEST_F(ListenerTest, FinalEqualToLastPartialSendsNoExtraPartial) {
  start("dictation");
  partial(0, "hello");
  final(0, "hello");
  EXPECT_EQ(types(), (Lines{"listening", "partial", "final", "ended"}));
}

TEST_F(ListenerTest, FinalWithNewTextSendsItUntrimmedThenTrimmed) {
  start("dictation");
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
      {"blank partial, then an error",
       [](FakeRecognizer& r) {
         r.partial(0, "  ");
         r.error(0);
       },
       {"listening", "partial", "partial", "final", "ended"}},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = std::make_shared<Listener>(earshot::Setup{}, local.recognizer, local.platform);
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
  start("dictation");
  partial(0, "   ");
  final(0, "");
  EXPECT_EQ(types(), (Lines{"listening", "partial", "ended"}));
  expectEndedNormally();
}

TEST_F(ListenerTest, CanonicallyEquivalentTextIsNotResent) {
  start("call");
  partial(0, "caf\u00e9");
  fake.advance(1.0);
  partial(0, "cafe\u0301");
  EXPECT_EQ(types(), (Lines{"listening", "partial"}));
  // The earlier form is kept, and the pause is measured from it.
  fake.advance(0.2);
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 1);
  final(0, "");
  EXPECT_EQ(events().back()["text"], "caf\u00e9");
}

TEST_F(ListenerTest, CallBeginsTheNextUtteranceAfterEachFinal) {
  start("call");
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
  EXPECT_EQ(recognizer().tasks.size(), 3u);
  EXPECT_TRUE(fake.out.exits.empty());
}

TEST_F(ListenerTest, CallbacksForAReplacedRequestAreIgnored) {
  start("call");
  final(0, "first");
  partial(0, "stale");
  final(0, "stale");
  error(0);
  partial(1, "second");
  std::vector<json> e = events();
  ASSERT_EQ(types(), (Lines{"listening", "partial", "final", "partial"}));
  EXPECT_EQ(e[3]["text"], "second");
}

TEST_F(ListenerTest, AnErrorEndsTheUtteranceWithTheTextHeard) {
  struct Case {
    std::string mode;
    Lines types;
    std::size_t tasks;
  };
  for (const Case& c :
       {Case{"call", {"listening", "partial", "partial", "final"}, 2},
        Case{"dictation", {"listening", "partial", "partial", "final", "ended"}, 1}}) {
    FakePlatform local;
    auto l =
        std::make_shared<Listener>(earshot::Setup{c.mode, {}}, local.recognizer, local.platform);
    l->run();
    local.recognizer->partial(0, "hello");
    local.recognizer->partial(0, "hello world");
    local.recognizer->error(0);
    local.drain();
    EXPECT_EQ(local.out.types(), c.types) << c.mode;
    EXPECT_EQ(local.out.events()[3]["text"], "hello world") << c.mode;
    EXPECT_EQ(local.recognizer->tasks.size(), c.tasks) << c.mode;
  }
}

TEST_F(ListenerTest, AResultThatComesWithAnErrorIsHandledAsAResultAlone) {
  start("dictation");
  recognizer().answer(0, FakeRecognizer::result("hello", false),
                      std::make_shared<RecognitionError>());
  recognizer().answer(0, nullptr, nullptr);
  fake.drain();
  EXPECT_EQ(types(), (Lines{"listening", "partial"}));
  EXPECT_FALSE(fake.out.exited());
}

TEST_F(ListenerTest, AtIsTruncatedTowardZeroFromConstruction) {
  struct Case {
    double seconds;
    std::int64_t at;
  };
  for (const Case& c : {Case{1.2349, 1234}, Case{0.9996, 999}, Case{0.9999, 999}}) {
    FakePlatform local;
    auto l = std::make_shared<Listener>(earshot::Setup{"dictation", {}}, local.recognizer,
                                        local.platform);
    local.advance(c.seconds);
    l->run();
    local.recognizer->final(0, "hi");
    local.drain();
    EXPECT_EQ(local.out.events()[2]["at"], c.at) << c.seconds;
  }
}

TEST_F(ListenerTest, WallClockSetBackGivesANegativeAt) {
  start("dictation");
  fake.clock.setWall(fake.clock.wallNow() - std::chrono::seconds(10));
  final(0, "hi");
  EXPECT_EQ(events()[2]["at"], -10000);
}

TEST_F(ListenerTest, BuffersGoToTheCurrentRequestOnly) {
  start("call");
  fake.mic.capture();
  fake.mic.capture();
  EXPECT_TRUE(recognizer().request(0).appended.empty()) << "handed to the queue, not appended";
  fake.drain();
  EXPECT_EQ(recognizer().request(0).appended.size(), 2u);
  final(0, "one");
  fake.mic.capture();
  fake.drain();
  EXPECT_EQ(recognizer().request(0).appended.size(), 2u);
  EXPECT_EQ(recognizer().request(1).appended.size(), 1u);
}

TEST_F(ListenerTest, BuffersCapturedBeforeTheFirstRequestAreDropped) {
  fake.mic.whileStarting = [this] { fake.mic.capture(); };
  start("dictation");
  fake.mic.capture();
  fake.drain();
  EXPECT_EQ(recognizer().request(0).appended.size(), 1u);
}

TEST_F(ListenerTest, MicrophoneFailuresEndTheRun) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    AudioFormat format;
    bool starts;
    Lines lines;
    int status;
    Lines calls;
  };
  for (const Case& c : {
           Case{{0, 48000}, true, {R"({"code":"no_microphone","type":"error"})"}, 1, {"format 0"}},
           Case{{2, 0}, true, {R"({"code":"no_microphone","type":"error"})"}, 1, {"format 0"}},
           Case{{1, 16000},
                false,
                {R"({"code":"microphone_busy","type":"error"})"},
                1,
                {"format 0", "installTap 0 1024", "prepare", "start"}},
           Case{{1, nan},
                true,
                {R"({"type":"listening"})"},
                -1,
                {"format 0", "installTap 0 1024", "prepare", "start"}},
       }) {
    FakePlatform local;
    local.mic.format = c.format;
    local.mic.startSucceeds = c.starts;
    auto l = std::make_shared<Listener>(earshot::Setup{}, local.recognizer, local.platform);
    l->run();
    std::vector<json> expected;
    for (const std::string& line : c.lines) expected.push_back(json::parse(line));
    if (c.status >= 0) expected.push_back(json{{"type", "ended"}});
    EXPECT_EQ(local.out.events(), expected);
    EXPECT_EQ(local.out.exits, c.status >= 0 ? std::vector<int>{c.status} : std::vector<int>{});
    EXPECT_EQ(local.mic.calls, c.calls);
    EXPECT_EQ(local.recognizer->tasks.size(), c.status >= 0 ? 0u : 1u);
    EXPECT_EQ(local.detached.size(), c.status >= 0 ? 0u : 1u);
  }
}

TEST_F(ListenerTest, StopEndsTheUtteranceThenTheRun) {
  start("call");
  partial(0, "hello");
  stop();
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 1);
  partial(0, "hello there");
  final(0, "hello there");
  ASSERT_EQ(types(), (Lines{"listening", "partial", "partial", "final", "ended"}));
  expectEndedNormally();
  EXPECT_EQ(recognizer().tasks.size(), 1u) << "no new utterance after a stop";
}

TEST_F(ListenerTest, StopFallbackAndFinalResultRaceInEitherOrder) {
  for (bool finalFirst : {true, false}) {
    for (const char* mode : {"call", "dictation"}) {
      FakePlatform local;
      auto l =
          std::make_shared<Listener>(earshot::Setup{mode, {}}, local.recognizer, local.platform);
      l->run();
      local.recognizer->partial(0, "hello");
      local.drain();
      local.input.write("stop\n");
      local.runCommandReader();
      local.advance(3.9);
      EXPECT_FALSE(local.out.exited()) << mode;
      if (finalFirst) {
        local.recognizer->final(0, "hello you");
        local.drain();
        local.advance(0.2);
      } else {
        local.advance(0.1);
        local.recognizer->final(0, "hello you");
        local.drain();
      }
      std::vector<json> e = local.out.events();
      ASSERT_EQ(local.out.types(),
                (finalFirst ? Lines{"listening", "partial", "partial", "final", "ended"}
                            : Lines{"listening", "partial", "final", "ended"}))
          << mode;
      EXPECT_EQ(e[e.size() - 2]["text"], finalFirst ? "hello you" : "hello") << mode;
      EXPECT_EQ(local.out.exits, std::vector<int>{0}) << mode;
    }
  }
}

TEST_F(ListenerTest, StopFallbackReadsTheTextHeardWhenItRuns) {
  start("dictation");
  stop();
  partial(0, "late words");
  fake.advance(4.0);
  ASSERT_EQ(types(), (Lines{"listening", "partial", "final", "ended"}));
  EXPECT_EQ(events()[2]["text"], "late words");
}

TEST_F(ListenerTest, StopWithNothingHeardEndsWithoutFinal) {
  start("call");
  stop();
  fake.advance(4.0);
  EXPECT_EQ(types(), (Lines{"listening", "ended"}));
  expectEndedNormally();
}

TEST_F(ListenerTest, StopWithNoUtteranceOpenEndsAtOnce) {
  start("neither");
  final(0, "something");
  EXPECT_EQ(types(), (Lines{"listening", "partial", "final"}));
  EXPECT_FALSE(fake.out.exited()) << "an unknown mode stays with no request";
  stop();
  EXPECT_EQ(types(), (Lines{"listening", "partial", "final", "ended"}));
  expectEndedNormally();
  EXPECT_EQ(fake.mic.calls.back(), "start") << "the engine is not stopped first";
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
    auto l =
        std::make_shared<Listener>(earshot::Setup{"call", {}}, local.recognizer, local.platform);
    l->run();
    // A stop line ends the reading there; any other line is passed over up to the end of input.
    local.input.write(c.line + "next\n");
    local.input.close();
    local.runCommandReader();
    EXPECT_EQ(local.input.reader->readLine(),
              c.stops ? std::optional<std::string>("next") : std::nullopt)
        << c.line;
    EXPECT_EQ(local.recognizer->request(0).endAudioCalls, 1) << c.line;
    EXPECT_EQ(local.out.types(), Lines{"listening"}) << c.line;
  }
}

TEST_F(ListenerTest, TheEndOfInputStopsLikeStop) {
  start("dictation");
  fake.input.write("STOP\nstop now\n");
  fake.input.close();
  fake.runCommandReader();
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 1);
  final(0, "");
  EXPECT_EQ(types(), (Lines{"listening", "ended"}));
  expectEndedNormally();
}

TEST_F(ListenerTest, PauseTicksWaitForAFullPauseAndRepeatUntilTheFinal) {
  start("call");
  fake.advance(0.1);
  partial(0, "hello");  // at 0.1 s; ticks fall at 0.3, 0.6, ...
  fake.advance(1.1);    // 1.2 s: a tick 1.1 s after the change does nothing
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 0);
  fake.advance(0.3);  // the tick at 1.5 s, 1.4 s after the change, acts
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 1);
  fake.advance(0.6);
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 3);
  final(0, "hello");
  fake.advance(3.0);
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 3);
  EXPECT_EQ(recognizer().request(1).endAudioCalls, 0) << "no tick before the first partial";
}

TEST_F(ListenerTest, PauseTickAtExactlyThePauseActs) {
  start("call");
  fake.advance(0.3);
  partial(0, "hello");  // exactly at the first tick's time, after it ran
  fake.advance(1.2);
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 1);
}

TEST_F(ListenerTest, ChangingTextRestartsThePause) {
  start("call");
  for (int i = 0; i < 10; ++i) {
    partial(0, "word " + std::to_string(i));
    fake.advance(1.0);
  }
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 0);
  fake.advance(0.2);  // the tick at 10.2 s, 1.2 s after the last change
  EXPECT_EQ(recognizer().request(0).endAudioCalls, 1);
}

TEST_F(ListenerTest, NoPauseDetectionInDictationOrWithoutText) {
  for (const char* mode : {"dictation", "call"}) {
    FakePlatform local;
    auto l = std::make_shared<Listener>(earshot::Setup{mode, {}}, local.recognizer, local.platform);
    l->run();
    if (std::string(mode) == "dictation") {
      local.recognizer->partial(0, "hello");
      local.drain();
    }
    local.advance(30.0);
    EXPECT_EQ(local.recognizer->request(0).endAudioCalls, 0) << mode;
  }
}

}  // namespace
}  // namespace earshot::testing
