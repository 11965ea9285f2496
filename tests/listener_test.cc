/*
 * Drives a Listener from the host's side and from the recogniser's, with fakes for the microphone,
 * recogniser, clock, queue and input, and checks the events sent and how the run ends. Results and
 * microphone changes posted by a test wait in the fake queue until it is drained, so a test
 * decides what is handled together and in which order. Time moves in two ways: `advance` passes
 * decoded audio along with the clock, while `idle` moves the clock alone. A listener has to be
 * made and run before results are posted, because running it opens the microphone and begins
 * utterance 0. Tests that loop over cases build a fresh platform and listener for each, so one
 * case leaves nothing behind for the next.
 */
#include "listener/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "tests/fakes.h"

namespace earshot::testing {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// The recogniser is made in a statement of its own, before `setup` is moved into the listener.
// Done inside the make_shared call, the order of evaluating the arguments would be unspecified and
// the words could be read from a Setup already moved from.
std::shared_ptr<Listener> makeListener(FakePlatform& fake, Setup setup) {
  std::unique_ptr<Recognizer> recognizer = fake.platform.makeRecognizer(
      {.mode = setup.mode, .phrases = setup.words, .details = setup.details});
  return std::make_shared<Listener>(std::move(setup), std::move(recognizer), fake.platform,
                                    fake.finish());
}

// What the host reads: the events sent, then, once the run has ended, the closing event of its
// ending (if any) and "ended", which finish writes. A run ends once, through the finish it was
// given (never the process's own), and sends nothing after.
std::vector<json> lines(const FakePlatform& f) {
  // This works on a copy of the events, so the closing event and "ended" added below do not change
  // what the fake recorded, and a test may call it repeatedly.
  std::vector<json> all = f.out.events();
  EXPECT_TRUE(f.out.exits.empty());
  EXPECT_LE(f.endings.size(), 1u);
  for (std::size_t i = 0; i < f.endings.size(); ++i) {
    // The number of lines noted when the run ended must still be the number now. A line sent later
    // makes the two differ, so every test that reads its events through here also checks that the
    // run stayed silent after its ending.
    EXPECT_EQ(f.linesBeforeEnding[i], f.out.lines.size()) << "a line after the ending";
    // `closing` is optional: a run stopped normally has none and goes straight to "ended", while a
    // microphone error puts its own event first. Encoding the event and parsing it back lets the
    // tests compare it as JSON like the rest.
    if (f.endings[i].closing)
      all.push_back(json::parse(encodeEvent(*f.endings[i].closing).value()));
    all.push_back({{"type", "ended"}});
  }
  return all;
}

Lines typesOf(const FakePlatform& f) {
  Lines types;
  for (const json& line : lines(f)) types.push_back(line.at("type"));
  return types;
}

// The exit status of each ending.
std::vector<int> statuses(const FakePlatform& f) {
  std::vector<int> all;
  for (const Ending& ending : f.endings) all.push_back(ending.status);
  return all;
}

// `keys` runs after the mode is set and on a Setup that otherwise holds its defaults, so a test
// names just the settings it is about.
Setup withKeys(Mode mode, std::function<void(Setup&)> keys) {
  Setup setup;
  setup.mode = mode;
  keys(setup);
  return setup;
}

// The default limit is read from a default Setup rather than written out here, so tests that do
// not pass one follow the product's own default.
std::shared_ptr<Listener> makeListener(FakePlatform& fake, Mode mode,
                                       double maxUtteranceSeconds = Setup{}.maxUtteranceSeconds) {
  Setup setup;
  setup.mode = mode;
  setup.maxUtteranceSeconds = maxUtteranceSeconds;
  return makeListener(fake, setup);
}

class ListenerTest : public ::testing::Test {
 protected:
  // PAUSE_SECONDS is shared by all the tests in the process, so it is set before each one. The
  // times in the pause tests below are worked out from 1.2 s; another value would move the tick at
  // which they expect an end.
  void SetUp() override { PAUSE_SECONDS = 1.2; }

  // Anything that must be in place while the microphone opens, such as `mic.whileOpening`, has to
  // be set before this call, since `run` opens it.
  void start(Mode mode) {
    listener = makeListener(fake, mode);
    listener->run();
  }
  FakeRecognizer& recognizer() { return *fake.recognizer; }
  // This counts the calls that end utterance `i` for whatever reason. Ends at a pause and ends at
  // the longest length are counted a second time in `pauseEndCalls` and `speechEndCalls`, so one
  // end from a "stop" reads 1 here and 0 there.
  int endCalls(std::size_t i) { return recognizer().utterance(i).endCalls; }
  int pauseEndCalls(std::size_t i) { return recognizer().utterance(i).pauseEndCalls; }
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
  // The stop has been handled by the time this returns, so a test can look at the utterance's end
  // calls at once. The run itself goes on until the recogniser settles or four seconds pass.
  void stop() {
    fake.input.write("stop\n");
    fake.runCommandReader();
  }
  std::vector<json> events() const { return lines(fake); }
  Lines types() const { return typesOf(fake); }
  // The run ended with status 0, nothing before "ended".
  void expectEndedNormally() {
    // A failed ASSERT leaves this helper but not the test that called it. Here it keeps
    // `endings[0]` from being read when the run has not ended.
    ASSERT_EQ(statuses(fake), std::vector<int>{0});
    EXPECT_EQ(fake.endings[0].closing, std::nullopt);
  }

  // Members are destroyed in reverse order, so the fixture lets go of `listener` before `fake`,
  // whose platform the listener was given. The tests with a `local` platform declare their
  // listener after it for the same reason.
  FakePlatform fake;
  std::shared_ptr<Listener> listener;
};

// Three results give three text events: the final repeats the last partial's text, so it adds a
// "final" and no further "partial". "ended" follows because a dictation is over after one
// utterance.
TEST_F(ListenerTest, DictationReportsPartialsThenOneFinalAndEnds) {
  start(Mode::dictation);
  partial(0, "hello");
  partial(0, "hello world");
  final(0, "hello world");

  std::vector<json> e = events();
  // The types are asserted first, with ASSERT, so that the indexing below cannot run past the end
  // of a shorter list.
  ASSERT_EQ(types(), (Lines{"listening", "partial", "partial", "final", "ended"}));
  EXPECT_EQ(e[1]["text"], "hello");
  EXPECT_EQ(e[2]["text"], "hello world");
  EXPECT_EQ(e[3]["text"], "hello world");
  expectEndedNormally();
  // The microphone is opened once and closed once, and the listener makes one queue and one
  // microphone for the whole run.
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

// A final whose text was not yet shown goes out twice: as a partial exactly as the recogniser gave
// it, then as the final with white space removed at both ends. The ideographic space U+3000 counts
// as white space, so a trim of ASCII blanks alone would fail here.
TEST_F(ListenerTest, FinalWithNewTextSendsItUntrimmedThenTrimmed) {
  start(Mode::dictation);
  final(0, "\u3000 hello there\n");
  std::vector<json> e = events();
  ASSERT_EQ(types(), (Lines{"listening", "partial", "final", "ended"}));
  EXPECT_EQ(e[1]["text"], "\u3000 hello there\n");
  EXPECT_EQ(e[2]["text"], "hello there");
}

// Blank text is reported but does not replace the words heard. An empty final adds no partial,
// whereas " \n" differs from "hello" and is sent as one, which is why the second case has one more
// "partial" than the first. All three still end in a final of "hello".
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
    // Nothing is drained between the partial and the ending, so both wait in the queue and one
    // drain handles them in the order they were posted.
    local.recognizer->partial(0, "hello");
    c.end(*local.recognizer);
    local.drain();
    std::vector<json> e = lines(local);
    EXPECT_EQ(typesOf(local), c.types) << c.name;
    // The last event is "ended", so the final is the one before it, wherever the extra partial
    // puts it.
    EXPECT_EQ(e[e.size() - 2]["text"], "hello") << c.name;
  }
}

// Partials that turn out to have been noise must not end in a final.
TEST_F(ListenerTest, AFinalOfNoiseAloneSendsNoFinalNotEvenThePartial) {
  // A noise result differs from a blank final: after a blank one the partial "if" would become the
  // final, after noise it is dropped. The utterance is over all the same, so a call begins its
  // second one and a dictation ends.
  for (Mode mode : {Mode::dictation, Mode::call}) {
    FakePlatform local;
    auto l = makeListener(local, mode);
    l->run();
    local.recognizer->partial(0, "if");
    local.recognizer->noise(0);
    local.drain();
    Lines expected =
        mode == Mode::call ? Lines{"listening", "partial"} : Lines{"listening", "partial", "ended"};
    EXPECT_EQ(typesOf(local), expected);
    EXPECT_EQ(local.recognizer->begun.size(), mode == Mode::call ? 2u : 1u);
  }
}

// Blanks alone are shown as a partial but do not count as words heard, so the empty final has
// nothing to fall back on. The run still ends with status 0.
TEST_F(ListenerTest, BlankFinalWithNothingHeardSendsNoFinal) {
  start(Mode::dictation);
  partial(0, "   ");
  final(0, "");
  EXPECT_EQ(types(), (Lines{"listening", "partial", "ended"}));
  expectEndedNormally();
}

// U+00E9 and "e" followed by U+0301 are the same letter in different bytes. Compared byte by byte,
// the second partial at 1.0 s would be sent again and would restart the pause; then the tick at
// 1.2 s would see just 0.2 s of it and not end the utterance.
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
  // The empty final falls back on the text heard, which shows which of the two spellings was kept.
  EXPECT_EQ(events().back()["text"], "caf\u00e9");
}

// "at" keeps counting over the whole run: the first final comes at 1.5 s and the second at 1.5 +
// 2.5 = 4.0 s. The text last sent is forgotten with each final, so "one" is reported again in the
// second utterance, and "one two" is new there and goes out as a partial and as a final.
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
  // Two finals make three utterances: in a call the next one begins as soon as a final is handled,
  // before anything is said.
  EXPECT_EQ(recognizer().begun.size(), 3u);
  EXPECT_TRUE(recognizer().utterance(0).abandoned) << "the handle goes with its final";
  EXPECT_TRUE(statuses(fake).empty());
}

// Each result belongs to the utterance it was posted for. After the first final, utterance 1 is
// the current one; if the late results of utterance 0 were taken as its own, "stale" would be sent
// and the second utterance would be ended.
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

// A failure brings no text of its own, so the last partial becomes the final with no further
// partial. It ends the utterance and not the run: the call goes on to a second utterance, and the
// dictation ends because its single utterance is over.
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
    EXPECT_EQ(typesOf(local), c.types);
    EXPECT_EQ(lines(local)[3]["text"], "hello world");
    EXPECT_EQ(local.recognizer->begun.size(), c.utterances);
  }
}

// The clock starts when the listener is made, so the time idled before `run` counts. 0.9996 s has
// to give 999; rounding to the nearest would give 1000.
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
    // The text is new, so a partial comes before the final: "listening" is at 0, the partial at 1
    // and the final at 2.
    EXPECT_EQ(lines(local)[2]["at"], c.at) << c.seconds;
  }
}

TEST_F(ListenerTest, AudioGoesStraightToTheRecognizerFromTheCaptureThread) {
  // This captures a buffer while the microphone is still opening, so the listener must be ready to
  // pass audio on before the open call has returned. It has to be set before `start`.
  fake.mic.whileOpening = [this] { fake.mic.capture(); };
  start(Mode::call);
  fake.mic.capture();
  // One buffer came during the opening and one after it. The queue has not been drained by the
  // test since, so both can have reached the recogniser only on the capturing thread.
  EXPECT_EQ(recognizer().heard.size(), 2u) << "no queue between them, none dropped";
  final(0, "one");
  fake.mic.capture();
  EXPECT_EQ(recognizer().heard.size(), 3u) << "audio between utterances is heard too";
  EXPECT_EQ(fake.queue->size(), 0u);
}

// A microphone that cannot be opened ends the run before "listening" is sent and before an
// utterance begins. A refusal is an event type of its own with status 2; the other two are errors
// with status 1.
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
    EXPECT_EQ(lines(local), (std::vector<json>{json::parse(c.line), {{"type", "ended"}}}));
    EXPECT_EQ(statuses(local), std::vector<int>{c.exit});
    // The microphone did not open, so it is not closed either.
    EXPECT_EQ(local.mic.calls, Lines{"open"});
    EXPECT_TRUE(local.recognizer->begun.empty());
    EXPECT_TRUE(local.detached.empty());
  }
}

// A lost microphone may come back, so the utterance stays open and keeps its text. No event tells
// the host, since this setup does not ask for microphone events.
TEST_F(ListenerTest, LostAndRestoredDoNotEndTheRun) {
  start(Mode::call);
  partial(0, "hello");
  fake.mic.change(MicrophoneChange::lost);
  fake.mic.change(MicrophoneChange::restored);
  fake.drain();
  EXPECT_EQ(types(), (Lines{"listening", "partial"}));
  EXPECT_EQ(endCalls(0), 0);
  EXPECT_TRUE(statuses(fake).empty());
}

// A microphone gone for good mid-sentence: the words heard are settled as "stop" would settle
// them, by the recogniser's final or by the fallback on the text heard, before the error.
TEST_F(ListenerTest, AMicrophoneGoneForGoodSettlesWhatWasHeardThenEndsWithTheError) {
  struct Case {
    std::string name;
    Mode mode;
    std::function<void(FakePlatform&)> speak;
    std::function<void(FakePlatform&)> settle;
    Lines types;
    std::string finalText;
  };
  auto hello = [](FakePlatform& f) {
    f.recognizer->partial(0, "send it to the");
    f.drain();
  };
  auto finalResult = [](FakePlatform& f) {
    f.recognizer->final(0, "Send it to the team.");
    f.drain();
  };
  // Four seconds on the clock with no result is the limit after which a stopped utterance is
  // settled with the text heard.
  auto fallback = [](FakePlatform& f) { f.idle(4.0); };
  const std::vector<Case> cases = {
      {"call, final",
       Mode::call,
       hello,
       finalResult,
       {"listening", "partial", "partial", "final", "error", "ended"},
       "Send it to the team."},
      {"dictation, final",
       Mode::dictation,
       hello,
       finalResult,
       {"listening", "partial", "partial", "final", "error", "ended"},
       "Send it to the team."},
      {"call, the recogniser never settles",
       Mode::call,
       hello,
       fallback,
       {"listening", "partial", "final", "error", "ended"},
       "send it to the"},
      {"call, nothing heard",
       Mode::call,
       [](FakePlatform&) {},
       [](FakePlatform& f) {
         f.recognizer->final(0, "");
         f.drain();
       },
       {"listening", "error", "ended"},
       ""},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(local, c.mode);
    l->run();
    c.speak(local);
    local.mic.change(MicrophoneChange::gone);
    // The change has been posted but not yet handled. Ending the utterance here would mean the
    // listener acted on the thread that reports the change.
    EXPECT_EQ(local.recognizer->utterance(0).endCalls, 0) << c.name << ": acted on on the queue";
    local.drain();
    EXPECT_EQ(local.recognizer->utterance(0).endCalls, 1) << c.name;
    EXPECT_TRUE(statuses(local).empty()) << c.name << ": the run waits for the final";
    c.settle(local);
    std::vector<json> e = lines(local);
    EXPECT_EQ(typesOf(local), c.types) << c.name;
    EXPECT_EQ(statuses(local), std::vector<int>{1}) << c.name;
    // "ended" is last, the error comes before it, and the final, if there is one, stands third
    // from the end. The case with nothing heard has no final, so its text is not checked.
    EXPECT_EQ(e.at(e.size() - 2), (json{{"type", "error"}, {"code", "no_microphone"}})) << c.name;
    if (!c.finalText.empty()) {
      EXPECT_EQ(e.at(e.size() - 3)["text"], c.finalText) << c.name;
    }
    EXPECT_EQ(local.recognizer->begun.size(), 1u) << c.name << ": no utterance after it";
    EXPECT_EQ(local.mic.calls, (Lines{"open", "close"})) << c.name;
  }
}

// The stop has already ended the utterance, so the loss must not end it a second time. It does
// change how the run closes: with the error and status 1, not the status 0 the stop alone would
// have given.
TEST_F(ListenerTest, AMicrophoneGoneDuringAStopEndsWithTheError) {
  start(Mode::call);
  partial(0, "hello");
  stop();
  fake.mic.change(MicrophoneChange::gone);
  fake.drain();
  EXPECT_EQ(endCalls(0), 1);
  final(0, "Hello.");
  EXPECT_EQ(types(), (Lines{"listening", "partial", "partial", "final", "error", "ended"}));
  EXPECT_EQ(statuses(fake), std::vector<int>{1});
}

// Once a run has ended, nothing that comes later (a late result, a stop, a change of the
// microphone, the no-speech deadline) sends a line, begins an utterance or ends it again.
TEST_F(ListenerTest, NothingHappensOnceTheRunHasEnded) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> later;
  };
  const std::vector<Case> cases = {
      {"a late result",
       [](FakePlatform& f) {
         f.recognizer->partial(0, "late");
         f.recognizer->final(0, "late");
         f.recognizer->fail(0);
       }},
      {"a stop", [](FakePlatform& f) { f.input.write("stop\n"); }},
      {"the microphone gone", [](FakePlatform& f) { f.mic.change(MicrophoneChange::gone); }},
      {"the end of the file", [](FakePlatform& f) { f.mic.change(MicrophoneChange::exhausted); }},
      {"nothing: the no-speech deadline", [](FakePlatform&) {}},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    // The type is written `earshot::Setup` because gtest's Test class has a member named `Setup`,
    // which hides it inside the body of a TEST_F.
    auto l = makeListener(
        local, withKeys(Mode::dictation, [](earshot::Setup& s) { s.noSpeechSeconds = 5; }));
    l->run();
    local.recognizer->final(0, "Hello.");
    // Both are handled by the single drain below, so the later event is already waiting in the
    // queue when the final ends the run. Emptying the queue at the ending is therefore not what is
    // relied on: each handler has to notice that the run is over.
    c.later(local);  // queued after the final
    local.drain();
    local.input.close();
    local.runCommandReader();
    // Ten seconds take the clock well past the no-speech limit of five, so a deadline still set
    // would fire here.
    local.advance(10);
    EXPECT_EQ(typesOf(local), (Lines{"listening", "partial", "final", "ended"})) << c.name;
    EXPECT_EQ(statuses(local), std::vector<int>{0}) << c.name;
    EXPECT_EQ(local.recognizer->begun.size(), 1u) << c.name;
    EXPECT_EQ(local.mic.calls, (Lines{"open", "close"})) << c.name;
  }
}

// Partials keep going out after a stop, as the recogniser still has audio to work through. The run
// ends with the final, and no second utterance begins although this is a call.
TEST_F(ListenerTest, StopEndsTheUtteranceThenTheRun) {
  start(Mode::call);
  partial(0, "hello");
  stop();
  EXPECT_EQ(endCalls(0), 1);
  EXPECT_EQ(pauseEndCalls(0), 0) << "stop settles all that was said, not just to a pause";
  partial(0, "hello there");
  final(0, "hello there");
  ASSERT_EQ(types(), (Lines{"listening", "partial", "partial", "final", "ended"}));
  expectEndedNormally();
  EXPECT_EQ(recognizer().begun.size(), 1u) << "no new utterance after a stop";
  EXPECT_EQ(fake.mic.calls.back(), "close");
}

// The fallback is due 4.0 s after the stop. With the final at 3.9 s, the 0.2 s that follow pass
// the deadline and must add nothing. With 3.9 + 0.1 s first, the fallback settles on "hello" and
// the final that comes after it is dropped. Either way there is one final and one ending.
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
      EXPECT_FALSE(!local.endings.empty());
      if (finalFirst) {
        local.recognizer->final(0, "hello you");
        local.drain();
        local.idle(0.2);
      } else {
        local.idle(0.1);
        local.recognizer->final(0, "hello you");
        local.drain();
      }
      std::vector<json> e = lines(local);
      ASSERT_EQ(typesOf(local),
                (finalFirst ? Lines{"listening", "partial", "partial", "final", "ended"}
                            : Lines{"listening", "partial", "final", "ended"}));
      EXPECT_EQ(e[e.size() - 2]["text"], finalFirst ? "hello you" : "hello");
      EXPECT_EQ(statuses(local), std::vector<int>{0});
    }
  }
}

// The stop comes before any words, so a fallback that remembered the text at the moment of the
// stop would find none and send no final.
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

// Spaces, tabs, U+00A0 and U+2003 around the word are ignored, while case, further words, a
// vertical tab and a leftover CR are not. "stop\r\r\n" fails because the line reader takes off
// just the CR right before the LF and the other one stays part of the line.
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
    // This is what tells the cases apart. After a stop line "next" is still unread; after any
    // other line the reader has gone on to the end of the input.
    EXPECT_EQ(local.input.reader->readLine(),
              c.stops ? std::optional<std::string>("next") : std::nullopt)
        << c.line;
    // The utterance is ended in all the cases, by the stop line or by the end of input, and once
    // at most. The recogniser has not settled yet, so nothing but "listening" has been sent.
    EXPECT_EQ(local.recognizer->utterance(0).endCalls, 1) << c.line;
    EXPECT_EQ(typesOf(local), Lines{"listening"}) << c.line;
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

// A file run goes on past the end of input: a stop line or a stop signal (end()) still stops
// it at once.
TEST_F(ListenerTest, AFileRunOutlastsTheEndOfInputButNotStop) {
  for (bool stopLine : {true, false}) {
    FakePlatform local;
    // With this off, the end of input alone does not stop the run, and the command reader waits on
    // until the reader is told to end.
    local.platform.endOfInputStops = false;
    auto l = makeListener(local, Mode::call);
    l->run();
    local.input.write(stopLine ? "stop\n" : "STOP\n");
    local.input.close();
    if (stopLine) {
      local.runCommandReaderBodies();
    } else {
      std::atomic<bool> read = false;
      // The waiting needs a thread of its own, since it would otherwise block the test. With a
      // stop line the reader returns by itself and can run on the test's thread.
      std::thread reader([&] {
        local.runCommandReaderBodies();
        read = true;
      });
      // A reader that is slow to start has not set `read` either, so this delay can let a mistake
      // slip by on a busy machine but cannot fail a correct run.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(read) << "still waiting after the end of input";
      local.input.reader->end();
      reader.join();
    }
    // The queue is worked here on the test's thread, after the join, so the stop is not handled
    // while the other thread is still running.
    local.drain();
    EXPECT_EQ(local.recognizer->utterance(0).endCalls, 1) << stopLine;
  }
}

TEST_F(ListenerTest, PauseTicksWaitForAFullPauseAndRepeatUntilTheFinal) {
  start(Mode::call);
  fake.advance(0.1);
  partial(0, "hello");  // 0.1 s into the audio; ticks fall at 0.3, 0.6, ...
  fake.advance(1.1);    // 1.2 s: a tick 1.1 s after the change does nothing
  EXPECT_EQ(endCalls(0), 0);
  fake.advance(0.3);  // the tick at 1.5 s, 1.4 s after the change, acts
  EXPECT_EQ(endCalls(0), 1);
  // The ticks at 1.8 s and 2.1 s each ask again, which makes three calls. The recogniser has not
  // answered, and the listener repeats its request until a final comes.
  fake.advance(0.6);
  EXPECT_EQ(endCalls(0), 3);
  EXPECT_EQ(pauseEndCalls(0), 3) << "a pause ends the utterance at its last word";
  final(0, "hello");
  fake.advance(3.0);
  EXPECT_EQ(endCalls(0), 3);
  EXPECT_EQ(endCalls(1), 0) << "no tick before the first partial";
}

// The next ticks come 0.3, 0.6, 0.9 and 1.2 s after the text. The last of them, at 1.5 s, must
// act, so a pause of exactly PAUSE_SECONDS is long enough; a strict comparison would wait for the
// tick at 1.8 s.
TEST_F(ListenerTest, PauseTickAtExactlyThePauseActs) {
  start(Mode::call);
  fake.advance(0.3);
  partial(0, "hello");  // exactly at the first tick's time, after it ran
  fake.advance(1.2);
  EXPECT_EQ(endCalls(0), 1);
}

// New text comes every 1.0 s, which is less than the pause, so no tick finds one. If the pause ran
// from the first text instead of the last, the tick at 1.2 s would already end the utterance.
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

// The pause runs from the end of the speech whose text changed up to speech whose words are
// not decoded yet (where the text may have changed): after a sentence, 1.0 s of silence before
// the next one is no pause and 1.3 s is, whether the engine decodes partials (the next
// sentence's first after half a second of its speech) or only the whole stretch once its
// detector has heard the 0.5 s of silence after its speech (the next one 2 s later).
TEST_F(ListenerTest, ThePauseRunsFromTheSpeechOfTheTextToSpeechNotDecodedYet) {
  struct Case {
    double silence;
    bool partials;
    bool ends;
  } cases[] = {{1.0, false, false}, {1.3, false, true}, {1.0, true, false}, {1.3, true, true}};
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(local, Mode::call);
    l->run();
    FakeRecognizer& recognizer = *local.recognizer;
    recognizer.speechUndecoded = true;
    local.advance(0.8);  // 0.3 s of speech, and the detector's 0.5 s after it
    recognizer.speechUndecoded = false;
    // The last argument says that the speech ended 0.5 s before this result, at 0.3 s of audio.
    // With 1.3 s of silence the audio then runs on to 1.6 s, and the tick at 1.5 s sees 1.2 s and
    // acts. With 1.0 s it stops at 1.3 s, where the last tick, at 1.2 s, has seen just 0.9 s.
    recognizer.partial(0, "five five five", 0.5);
    local.advance(c.silence - 0.5);
    // From here on the next sentence is being spoken but its words are not known yet. The ticks
    // during the 2 s that follow must not count this as silence, or the 1.0 s cases would end too.
    recognizer.speechUndecoded = true;
    if (c.partials) {
      local.advance(0.5);
      recognizer.partial(0, "five five five eight of");
      local.drain();
    }
    local.advance(c.partials ? 1.5 : 2.0);
    recognizer.speechUndecoded = false;
    recognizer.partial(0, "five five five eight of spades", 0.5);
    local.drain();
    // Ticks may ask more than once, so what is checked is whether a pause was found, not how
    // often.
    EXPECT_EQ(recognizer.utterance(0).pauseEndCalls > 0, c.ends)
        << c.silence << " s, partials " << c.partials;
  }
}

// Speech without a pause ends at the words heard so far once the utterance has run its longest
// (call mode only: a dictation is one utterance).
TEST_F(ListenerTest, AnUtteranceWithoutPausesEndsAtItsLongest) {
  struct Case {
    Mode mode;
    double longest;
    double endsAt;  // seconds of audio; 0: never
  } cases[] = {{Mode::call, 30, 30}, {Mode::call, 5, 5}, {Mode::dictation, 30, 0}};
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(local, c.mode, c.longest);
    l->run();
    double ended = 0;
    // The text changes every tenth of a second, so no pause can build up and only the length can
    // end the utterance. The loop covers 40 s of audio, enough to show that a dictation goes past
    // 30 s without being ended.
    for (int tenth = 1; tenth <= 400 && ended == 0; ++tenth) {
      local.recognizer->partial(0, "word " + std::to_string(tenth));
      local.advance(0.1);
      if (local.recognizer->utterance(0).speechEndCalls > 0) ended = tenth / 10.0;
    }
    // The length is checked on the ticks, which are 0.3 s apart, so the end can come up to one
    // tick late: a limit of 5 s is noticed at 5.1 s. The extra 0.01 allows for rounding.
    EXPECT_NEAR(ended, c.endsAt, 0.31) << c.longest;
  }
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

// Audio that waited (a sound server's backlog after earshot was stopped) is decoded far faster
// than the ticks come: the pause rule runs on each result decoded from it, in the audio's own
// time, and between ticks. Results of a live stream wait for the tick.
TEST_F(ListenerTest, ResultsOfAudioThatWaitedAreCheckedForAPauseAtOnce) {
  struct Case {
    Mode mode;
    bool catchingUp;
    double longest;
    int pauseEnds, speechEnds;
  } cases[] = {
      {Mode::call, true, 30, 1, 0},
      {Mode::call, false, 30, 0, 0},
      {Mode::call, true, 1.0, 0, 1},
      {Mode::dictation, true, 30, 0, 0},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(local, c.mode, c.longest);
    l->run();
    FakeRecognizer& fake = *local.recognizer;
    local.advance(0.1);  // just after a tick: none comes in what follows
    // 0.1 s of audio after another, each with new text until 0.5 s, then none until 1.8 s.
    for (int tenth = 1; tenth <= 18; ++tenth) {
      // The audio position is set by hand while the clock stands still, so no tick can come and
      // whatever ends the utterance is the check made on the result itself.
      fake.utterance(0).heardMicroseconds = tenth * 100000;
      // The text last changes at 0.5 s, so the pause is full at 0.5 + 1.2 = 1.7 s, the 17th
      // result. With a longest length of 1.0 s the 10th result ends the utterance first, at its
      // speech and not at a pause.
      std::string text = "word " + std::to_string(std::min(tenth, 5));
      fake.post(0, {.kind = ResultKind::partial, .text = text, .catchingUp = c.catchingUp});
      local.drain();
      if (fake.utterance(0).endCalls > 0) {
        EXPECT_EQ(tenth, c.pauseEnds ? 17 : 10) << "1.2 s after the last change, or at 1.0 s";
        break;
      }
    }
    EXPECT_EQ(fake.utterance(0).pauseEndCalls, c.pauseEnds);
    EXPECT_EQ(fake.utterance(0).speechEndCalls, c.speechEnds);
  }
}

// A dictation keeps its one utterance open through any silence, and a call has no pause to find
// until there is text. Thirty seconds of audio hold about a hundred ticks, and none may end
// anything.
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

// --- the host's keys ----------------------------------------------------------------------

json microphoneEvent(const std::string& state) {
  return {{"type", "microphone"}, {"state", state}};
}

TEST_F(ListenerTest, MicrophoneEventsReportLossReturnAndSilenceOnlyWhenAskedFor) {
  for (bool asked : {true, false}) {
    FakePlatform local;
    auto l = makeListener(
        local, withKeys(Mode::call, [&](earshot::Setup& s) { s.microphoneEvents = asked; }));
    l->run();
    local.mic.capture(1024, 0.25f);
    local.mic.change(MicrophoneChange::lost);
    local.mic.change(MicrophoneChange::restored);
    local.drain();
    // All ten seconds come in one buffer, so the silence has to be measured by the frames in it
    // and not by the number of buffers or the time on the clock.
    local.mic.capture(48000 * 10, 0);  // ten seconds of zeros
    local.drain();
    // This gives no microphone event of its own: the host learns of it from the closing error,
    // whether or not it asked for microphone events.
    local.mic.change(MicrophoneChange::gone);
    local.drain();
    local.recognizer->final(0, "");
    local.drain();
    std::vector<json> e = lines(local);
    std::vector<json> expected = {{{"type", "listening"}}};
    if (asked) {
      for (const char* state : {"lost", "restored", "silent"}) {
        expected.push_back(microphoneEvent(state));
      }
    }
    expected.push_back({{"type", "error"}, {"code", "no_microphone"}});
    expected.push_back({{"type", "ended"}});
    EXPECT_EQ(e, expected) << asked;
    EXPECT_EQ(statuses(local), std::vector<int>{1}) << "gone still ends the run";
    EXPECT_EQ(local.recognizer->heard.size(), 2u) << "every buffer still reaches the recogniser";
  }
}

// Silence is measured on the captured audio; the capture thread posts only when a silent
// stretch reaches ten seconds, once per stretch, and a restored stream starts afresh.
TEST_F(ListenerTest, SilentOncePerStretchOfZeros) {
  struct Capture {
    double seconds;
    float sample;
  };
  struct Case {
    std::string name;
    std::vector<Capture> captures;
    int silents;
    bool restoreAfterFirst = false;
  };
  // The stretches sit close to the limit: 9.99 + 0.01 s reach ten seconds and 9.98 + 0.01 s do
  // not. Any value other than zero is sound, however small, while -0.0f equals zero although its
  // bytes do not, so the samples have to be compared as numbers.
  const std::vector<Case> cases = {
      {"ten seconds in small buffers", {{9.99, 0}, {0.01, 0}}, 1},
      {"just short of ten", {{9.98, 0}, {0.01, 0}}, 0},
      {"one sample of sound restarts it", {{9.0, 0}, {0.00002, 0.001f}, {9.5, 0}}, 0},
      {"twenty seconds is one stretch", {{20, 0}}, 1},
      {"sound between two stretches", {{10, 0}, {1, 0.1f}, {10, 0}}, 2},
      {"a tiny value is sound", {{9, 0}, {0.5, 1e-30f}, {9, 0}}, 0},
      {"negative zero is silence", {{5, 0}, {5, -0.0f}}, 1},
      {"a restored stream is measured afresh", {{10, 0}, {10, 0}}, 2, true},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(
        local, withKeys(Mode::call, [](earshot::Setup& s) { s.microphoneEvents = true; }));
    l->run();
    std::size_t posted = 0;
    for (std::size_t i = 0; i < c.captures.size(); ++i) {
      const Capture& capture = c.captures[i];
      // In buffers of a tenth of a second at most, as a microphone delivers them.
      auto frames = static_cast<std::size_t>(std::llround(capture.seconds * 48000));
      for (std::size_t done = 0; done < frames; done += 4800) {
        local.mic.capture(std::min<std::size_t>(4800, frames - done), capture.sample);
      }
      if (c.restoreAfterFirst && i == 0) local.mic.change(MicrophoneChange::restored);
      // The queue is measured before each drain. The largest backlog expected is two, a "silent"
      // and a "restored" from the same step; posting for each buffer would leave about a hundred
      // after ten seconds.
      posted = std::max(posted, local.queue->size());
      local.drain();
    }
    std::vector<json> e = lines(local);
    EXPECT_EQ(std::count(e.begin(), e.end(), microphoneEvent("silent")), c.silents) << c.name;
    EXPECT_LE(posted, 2u) << c.name << ": posted only on a change";
  }
}

// A microphone that delivers nothing at all for ten seconds is silent too, on the virtual
// clock: its stall counts from "listening" or from the tick that saw the last buffer (so ten
// to eleven seconds after it), once per silent stretch, zeros included, and not while lost.
TEST_F(ListenerTest, AStalledMicrophoneIsSilent) {
  // `stopped`: the whole process is (SIGSTOP), and the clock moves on without a tick.
  enum Step { sound, zeros, idle, lost, restored, stopped };
  struct Case {
    std::string name;
    std::vector<std::pair<Step, double>> steps;
    Lines states;
    bool asked = true;
  };
  // The edges follow from a tick each second. A buffer at 0 is seen by the tick at 1 s, so its
  // stall is full at 11 s: 9.9 s is too short and 11.1 s is enough. With no buffer at all the
  // count starts at "listening" and ten seconds do.
  const std::vector<Case> cases = {
      {"nothing from the start: just short of ten", {{idle, 9.9}}, {}},
      {"nothing from the start: ten", {{idle, 9.9}, {idle, 0.2}}, {"silent"}},
      {"sound, then ten seconds less a tick", {{sound, 0}, {idle, 9.9}}, {}},
      {"sound, then eleven", {{sound, 0}, {idle, 11.1}}, {"silent"}},
      {"a long stall is one stretch", {{idle, 60}}, {"silent"}},
      {"sound between two stalls", {{idle, 11}, {sound, 0}, {idle, 11.1}}, {"silent", "silent"}},
      {"zeros, then a stall: one stretch", {{zeros, 10}, {idle, 30}}, {"silent"}},
      {"a stall, then zeros: one stretch", {{idle, 11}, {zeros, 10}}, {"silent"}},
      {"a buffer each second never stalls",
       std::vector<std::pair<Step, double>>(30, {sound, 1}),
       {}},
      {"lost: none while lost, afresh once restored",
       {{lost, 0}, {idle, 30}, {restored, 0}, {idle, 9.5}},
       {"lost", "restored"}},
      {"lost, restored, then a stall",
       {{lost, 0}, {idle, 30}, {restored, 0}, {idle, 11.1}},
       {"lost", "restored", "silent"}},
      {"without microphone events", {{idle, 30}}, {}, false},
      {"stopped: the late tick finds no stall, and the audio held comes",
       {{sound, 1}, {stopped, 20}, {idle, 1}, {sound, 0}, {idle, 9.5}},
       {}},
      {"stopped, then a stall", {{sound, 1}, {stopped, 20}, {idle, 10.5}}, {"silent"}},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(
        local, withKeys(Mode::call, [&](earshot::Setup& s) { s.microphoneEvents = c.asked; }));
    l->run();
    for (const auto& [step, seconds] : c.steps) {
      switch (step) {
        case sound:
          local.mic.capture(4800, 0.1f);
          local.idle(seconds);
          break;
        case zeros:
          // Each buffer holds 4800 frames, a tenth of a second at 48000 Hz, so ten of them make
          // one second.
          for (int i = 0; i < seconds * 10; ++i) local.mic.capture(4800, 0);
          break;
        case idle:
          local.idle(seconds);
          break;
        case lost:
          local.mic.change(MicrophoneChange::lost);
          break;
        case restored:
          local.mic.change(MicrophoneChange::restored);
          break;
        case stopped:
          // The clock jumps by the whole time at once, as it would for a process that was held.
          // The first tick after it sees a long gap, which must not be taken for a microphone that
          // stalled.
          local.clock.stopFor(std::chrono::nanoseconds(std::llround(seconds * 1e9)));
          break;
      }
      local.drain();
    }
    Lines states;
    for (const json& e : lines(local)) {
      if (e["type"] == "microphone") states.push_back(e["state"]);
    }
    EXPECT_EQ(states, c.states) << c.name;
    EXPECT_FALSE(!local.endings.empty()) << c.name;
  }
}

TEST_F(ListenerTest, SilenceOfInt16AndManyChannels) {
  struct Case {
    std::string name;
    std::uint32_t channels;
    std::vector<std::int16_t> lastFrame;
    bool silent;
  };
  // One sample that is not zero, in whichever channel, makes the whole frame sound. The sound sits
  // in the last frame, so a check that skips the end of a buffer or looks at the first channel
  // alone would get these cases wrong.
  const std::vector<Case> cases = {
      {"mono zeros", 1, {0}, true},
      {"stereo zeros", 2, {0, 0}, true},
      {"sound in the second channel", 2, {0, 1}, false},
      {"sound in the first of eight", 8, {-1, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    // The format has to be set before the listener runs, since it is what the opened microphone
    // reports.
    local.mic.format = {c.channels, 16000, SampleType::int16};
    auto l = makeListener(
        local, withKeys(Mode::call, [](earshot::Setup& s) { s.microphoneEvents = true; }));
    l->run();
    // Ten seconds of zeros but the last frame, which is `lastFrame`.
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->format = local.mic.format;
    // At two bytes a sample and 16000 frames a second this is exactly ten seconds. For stereo it
    // makes 640000 bytes, with the last frame starting at 639996.
    buffer->data.resize(2 * c.channels * 160000);
    std::memcpy(buffer->data.data() + buffer->data.size() - 2 * c.channels, c.lastFrame.data(),
                2 * c.channels);
    // The handler is called directly because the buffer is built by hand. The microphone has its
    // handlers once it has been opened, so this must come after `run`.
    local.mic.handlers.audio(buffer);
    local.drain();
    EXPECT_EQ(typesOf(local).back() == "microphone", c.silent) << c.name;
  }
}

// A final result's words are timed from the start of its utterance's audio; the final event
// gives them on the scale of "at": the utterance's audio ended at "at" (less any padding the
// recogniser decoded after it) and began heardSeconds - paddingSeconds before that.
TEST_F(ListenerTest, WordDetailsAreMovedOntoTheScaleOfAt) {
  struct Word {
    std::int64_t startMs, endMs;
    double confidence;
  };
  struct Case {
    std::string name;
    Mode mode;
    double before;   // seconds between construction and the first utterance's audio
    double audio;    // seconds of the utterance's audio
    double padding;  // seconds the recogniser decoded after it
    std::vector<Word> words;
    std::vector<json> expected;
  };
  // In the stretched case the audio began at 1 s and ended at 5 s. The word's start becomes 1000 +
  // 3800 = 4800, and its end, 1000 + 4300 = 5300, lies in the padding and is cut back to 5000, the
  // final's "at". A confidence that is not a number becomes 0, since JSON has no way to write one.
  const std::vector<Case> cases = {
      {"call, padded",
       Mode::call,
       0,
       5,
       0.3,
       {{1000, 1400, 0.9}, {1500, 2000, 0.25}},
       {{{"start", 1000}, {"end", 1400}, {"confidence", 0.9}},
        {{"start", 1500}, {"end", 2000}, {"confidence", 0.25}}}},
      {"late start, dictation without padding",
       Mode::dictation,
       2,
       3,
       0,
       {{500, 900, 1}},
       {{{"start", 2500}, {"end", 2900}, {"confidence", 1.0}}}},
      {"a last word stretched into the padding ends with the audio",
       Mode::call,
       1,
       4,
       0.3,
       {{3800, 4300, 0.5}},
       {{{"start", 4800}, {"end", 5000}, {"confidence", 0.5}}}},
      {"out-of-range probabilities are clamped",
       Mode::call,
       0,
       2,
       0.3,
       {{0, 100, 1.5}, {100, 200, -0.5}, {200, 300, std::nan("")}},
       {{{"start", 0}, {"end", 100}, {"confidence", 1.0}},
        {{"start", 100}, {"end", 200}, {"confidence", 0.0}},
        {{"start", 200}, {"end", 300}, {"confidence", 0.0}}}},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(local, withKeys(c.mode, [](earshot::Setup& s) { s.details = true; }));
    local.idle(c.before);
    l->run();
    local.advance(c.audio);
    RecognitionResult result{.kind = ResultKind::final, .text = "a b", .paddingSeconds = c.padding};
    for (const Word& w : c.words) {
      result.words.push_back({"w", w.startMs, w.endMs, w.confidence});
    }
    local.recognizer->post(0, result);
    local.drain();
    std::vector<json> e = lines(local);
    auto final =
        std::find_if(e.begin(), e.end(), [](const json& j) { return j["type"] == "final"; });
    ASSERT_NE(final, e.end()) << c.name;
    EXPECT_EQ((*final)["at"], std::llround((c.before + c.audio) * 1000)) << c.name;
    json words = (*final)["words"];
    ASSERT_EQ(words.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i]["text"], "w") << c.name;
      EXPECT_EQ(words[i]["start"], c.expected[i]["start"]) << c.name << " " << i;
      EXPECT_EQ(words[i]["end"], c.expected[i]["end"]) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(words[i]["confidence"].get<double>(),
                       c.expected[i]["confidence"].get<double>())
          << c.name << " " << i;
    }
  }
}

TEST_F(ListenerTest, WordDetailsOfALaterUtteranceStartWhereItsAudioDid) {
  listener = makeListener(fake, withKeys(Mode::call, [](earshot::Setup& s) { s.details = true; }));
  listener->run();
  fake.advance(2.0);
  final(0, "one");
  fake.advance(3.0);  // the second utterance's audio: 2.0 s to 5.0 s
  // The words count from the start of the second utterance's audio at 2.0 s, so 1000 and 1500
  // become 3000 and 3500. The "at" of 5000 is the end of that audio, and the 0.3 s of padding must
  // not shift the words.
  recognizer().post(1, {.kind = ResultKind::final,
                        .text = "two",
                        .paddingSeconds = 0.3,
                        .words = {{"two", 1000, 1500, 0.75}},
                        .alternatives = {"too"}});
  fake.drain();
  json last = events().back();
  EXPECT_EQ(last["at"], 5000);
  EXPECT_EQ(last["words"],
            json::parse(R"([{"text":"two","start":3000,"end":3500,"confidence":0.75}])"));
  EXPECT_EQ(last["alternatives"], json::parse(R"([{"text":"too"}])"));
}

TEST_F(ListenerTest, AlternativesAreOtherTextsBestFirstAtMostThree) {
  FakePlatform local;
  auto l =
      makeListener(local, withKeys(Mode::dictation, [](earshot::Setup& s) { s.details = true; }));
  l->run();
  // Left out are the final's own text, also when it differs just in outer white space, blank
  // texts, text that is not valid UTF-8, and the second "hello there". A difference in case or
  // punctuation is enough to stay in. "Hello their." would be the fourth and is cut off.
  local.recognizer->post(
      0, {.kind = ResultKind::final,
          .text = "Hello there.",
          .alternatives = {"Hello there.", " Hello there.\n", "hello there", "", "  ", "bad \xFF",
                           "Hello, there.", "hello there", "Yellow there.", "Hello their."}});
  local.drain();
  std::vector<json> e = lines(local);
  ASSERT_EQ(typesOf(local), (Lines{"listening", "partial", "final", "ended"}));
  EXPECT_EQ(e[2]["text"], "Hello there.");
  EXPECT_EQ(
      e[2]["alternatives"],
      json::parse(R"([{"text":"hello there"},{"text":"Hello, there."},{"text":"Yellow there."}])"));
}

// With details, every final carries both keys; a final that falls back on the text heard has
// no details of the engine's to give. Without, a final has its three keys only.
TEST_F(ListenerTest, EveryFinalCarriesDetailsOnlyWhenAskedFor) {
  struct Case {
    std::string name;
    bool details;
    std::function<void(FakePlatform&)> end;
    std::set<std::string> keys;
    bool engineWords;
  };
  const std::set<std::string> plain = {"type", "text", "at"};
  const std::set<std::string> detailed = {"type", "text", "at", "words", "alternatives"};
  RecognitionResult full{.kind = ResultKind::final,
                         .text = "hello you",
                         .words = {{"hello", 0, 300, 0.5}, {"you", 300, 500, 0.5}},
                         .alternatives = {"hello ewe"}};
  const std::vector<Case> cases = {
      {"final result", true, [&](FakePlatform& f) { f.recognizer->post(0, full); }, detailed, true},
      {"final result, not asked", false, [&](FakePlatform& f) { f.recognizer->post(0, full); },
       plain, false},
      {"blank final result", true,
       [&](FakePlatform& f) {
         // The result still carries words and alternatives, but they describe the blank text and
         // not the "hello" that is sent in its place, so the final must not pass them on.
         RecognitionResult blank = full;
         blank.text = " ";
         f.recognizer->post(0, blank);
       },
       detailed, false},
      {"failure", true, [](FakePlatform& f) { f.recognizer->fail(0); }, detailed, false},
      {"stop fallback", true,
       [](FakePlatform& f) {
         f.input.write("stop\n");
         f.runCommandReader();
         f.idle(4.0);
       },
       detailed, false},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l = makeListener(
        local, withKeys(Mode::dictation, [&](earshot::Setup& s) { s.details = c.details; }));
    l->run();
    local.recognizer->partial(0, "hello");
    local.drain();
    c.end(local);
    local.drain();
    std::vector<json> e = lines(local);
    ASSERT_EQ(typesOf(local).back(), "ended") << c.name;
    const json& final = e[e.size() - 2];
    ASSERT_EQ(final["type"], "final") << c.name;
    std::set<std::string> keys;
    for (const auto& [key, value] : final.items()) keys.insert(key);
    EXPECT_EQ(keys, c.keys) << c.name;
    // The recogniser has to be told as well, when it is made, whether details are wanted.
    EXPECT_EQ(local.recognizerDetails, std::vector<bool>{c.details}) << c.name;
    if (c.details) {
      // A final without the engine's details has both keys with empty arrays, so a host that asked
      // for them can read them without checking that they are there.
      EXPECT_EQ(final["words"].size(), c.engineWords ? 2u : 0u) << c.name;
      EXPECT_EQ(final["alternatives"].size(), c.engineWords ? 1u : 0u) << c.name;
    }
  }
}

// The limit runs on the listener's clock from "listening" and, in call mode, from each final;
// any text since then keeps the run going.
TEST_F(ListenerTest, NoSpeechLimitEndsTheRunWithoutAFinal) {
  struct Case {
    std::string name;
    Mode mode;
    std::function<void(FakePlatform&)> script;
    Lines types;
  };
  auto partial = [](FakePlatform& f, const std::string& text) {
    // This speaks into the newest utterance, whichever that is by now. It hides the fixture's own
    // `partial`, which would post to `fake` and not to the platform of the case.
    f.recognizer->partial(f.recognizer->begun.size() - 1, text);
    f.drain();
  };
  // In a call the limit starts again with each final: after the one at 7 s, 4.9 s more bring the
  // clock to 11.9 s and the run goes on, while 5.0 s reach 12 s and end it. Blank text does not
  // count as speech. Words that are heard but not yet settled hold the limit off however long the
  // recogniser takes.
  const std::vector<Case> cases = {
      {"dictation, nothing heard",
       Mode::dictation,
       [](FakePlatform& f) { f.advance(4.9); },
       {"listening"}},
      {"dictation, nothing heard by the limit",
       Mode::dictation,
       [](FakePlatform& f) { f.advance(5.0); },
       {"listening", "ended"}},
      {"dictation, only blank text",
       Mode::dictation,
       [&](FakePlatform& f) {
         partial(f, " ");
         f.advance(5.0);
       },
       {"listening", "partial", "ended"}},
      {"dictation, text heard in time",
       Mode::dictation,
       [&](FakePlatform& f) {
         f.advance(4.9);
         partial(f, "hello");
         f.advance(60);
       },
       {"listening", "partial"}},
      {"dictation, the clock counts, not the audio",
       Mode::dictation,
       [](FakePlatform& f) { f.idle(5.0); },
       {"listening", "ended"}},
      {"call, nothing heard",
       Mode::call,
       [](FakePlatform& f) { f.advance(5.0); },
       {"listening", "ended"}},
      {"call, five seconds after the last final",
       Mode::call,
       [&](FakePlatform& f) {
         f.advance(4.0);
         partial(f, "one");
         f.advance(3.0);
         f.recognizer->final(0, "one");  // at 7 s
         f.drain();
         f.advance(4.9);
       },
       {"listening", "partial", "final"}},
      {"call, the limit after the last final",
       Mode::call,
       [&](FakePlatform& f) {
         f.advance(4.0);
         partial(f, "one");
         f.advance(3.0);
         f.recognizer->final(0, "one");
         f.drain();
         f.advance(5.0);
       },
       {"listening", "partial", "final", "ended"}},
      {"call, text not yet settled keeps it going",
       Mode::call,
       [&](FakePlatform& f) {
         f.advance(1.0);
         partial(f, "one");
         f.idle(10.0);
       },
       {"listening", "partial"}},
  };
  for (const Case& c : cases) {
    FakePlatform local;
    auto l =
        makeListener(local, withKeys(c.mode, [](earshot::Setup& s) { s.noSpeechSeconds = 5; }));
    l->run();
    c.script(local);
    EXPECT_EQ(typesOf(local), c.types) << c.name;
    bool ended = !c.types.empty() && c.types.back() == "ended";
    // Reaching the limit is a normal ending with status 0, not an error.
    EXPECT_EQ(statuses(local), ended ? std::vector<int>{0} : std::vector<int>{}) << c.name;
    if (ended) {
      EXPECT_EQ(local.mic.calls.back(), "close") << c.name;
      // The utterance still open when the limit is reached is let go without waiting for its
      // final.
      EXPECT_TRUE(local.recognizer->begun.back().abandoned) << c.name;
    }
  }
}

TEST_F(ListenerTest, NoSpeechLimitOfAFractionAndWithoutOne) {
  // A limit of 0 means no limit and not one that is reached at once: the run is still going after
  // 600 s. The limit of 1.5 s shows that fractions of a second are kept, as the run is open at 1.4
  // s and over at 1.5 s.
  for (double limit : {1.5, 0.0}) {
    FakePlatform local;
    auto l = makeListener(
        local, withKeys(Mode::dictation, [&](earshot::Setup& s) { s.noSpeechSeconds = limit; }));
    l->run();
    local.advance(1.4);
    EXPECT_FALSE(!local.endings.empty()) << limit;
    local.advance(0.1);
    EXPECT_EQ(!local.endings.empty(), limit > 0) << limit;
    local.advance(600);
    EXPECT_EQ(!local.endings.empty(), limit > 0) << limit;
  }
}

TEST_F(ListenerTest, WorkOffTheListenQueueIsCaught) {
  start(Mode::call);
  // The sink is called straight from the test instead of from a drained queue, and the listener
  // must abort with this message. EXPECT_DEATH runs the call in a child process, so the abort does
  // not take the test program with it.
  EXPECT_DEATH(recognizer().utterance(0).sink({.text = "hi"}), "ran off its queue");
}

}  // namespace
}  // namespace earshot::testing
