/*
 * Drives startUp from setup line to main loop on a FakePlatform, which records events, exit
 * statuses, permission requests and recogniser requests. Each test scripts the input first,
 * writing a setup line or closing it, then calls startUp and compares the records. The fake's exit
 * and main loop both return, so startUp comes back and a test can go on to run the command reader
 * or raise stop signals.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "listener/listener.h"
#include "tests/fakes.h"

namespace earshot::testing {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// Whole vectors are compared, so an extra, missing or reordered event, exit or request fails a
// case.
struct Outcome {
  std::vector<json> events;
  std::vector<int> exits;
  Lines asks;
};

TEST(StartUpTest, FailuresReportInOrderAndExit) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> arrange;
    Outcome expected;
  };
  // A missing recogniser ends the run before the microphone is asked for, hence its empty asks;
  // the other two cases fail after asking. A refusal exits with 2, the errors with 1.
  const std::vector<Case> cases = {
      {"no recogniser",
       [](FakePlatform& f) { f.recognizerAvailable = false; },
       {{{{"type", "error"}, {"code", "no_recognizer"}}, {{"type", "ended"}}}, {1}, {}}},
      {"microphone refused",
       [](FakePlatform& f) { f.micGranted = false; },
       {{{{"type", "denied"}, {"what", "microphone"}}, {{"type", "ended"}}}, {2}, {"microphone"}}},
      {"no microphone",
       [](FakePlatform& f) { f.mic.status = MicrophoneStatus::none; },
       {{{{"type", "error"}, {"code", "no_microphone"}}, {{"type", "ended"}}},
        {1},
        {"microphone"}}},
  };
  for (const Case& c : cases) {
    FakePlatform fake;
    c.arrange(fake);
    fake.input.write("{\"mode\":\"call\"}\n");
    startUp(fake.platform);
    EXPECT_EQ(fake.out.events(), c.expected.events) << c.name;
    EXPECT_EQ(fake.out.exits, c.expected.exits) << c.name;
    EXPECT_EQ(fake.asks, c.expected.asks) << c.name;
    // Holds in every case: the recogniser is requested once, with the mode from the setup line,
    // even when none is available.
    EXPECT_EQ(fake.recognizerModes, std::vector<Mode>{Mode::call}) << c.name;
  }
}

TEST(StartUpTest, SuccessLaunchesTheListenerWithTheSetupAndParksInTheMainLoop) {
  FakePlatform fake;
  fake.input.write("{\"mode\":\"call\",\"words\":[\"Ngozi\"],\"device\":\"hw:1\"}\nstop\n");
  startUp(fake.platform);
  // Pins the constant itself: the checkPause tests pass 1.2 as a literal, so they would not notice
  // a change to it.
  EXPECT_DOUBLE_EQ(PAUSE_SECONDS, 1.2);
  EXPECT_EQ(fake.out.types(), Lines{"listening"});
  EXPECT_EQ(fake.asks, Lines{"microphone"});
  EXPECT_EQ(fake.loop.runs, 1);
  EXPECT_EQ(fake.recognizerModes, std::vector<Mode>{Mode::call});
  EXPECT_EQ(fake.recognizerPhrases, std::vector<Lines>{Lines{"Ngozi"}});
  EXPECT_EQ(fake.recognizerDetails, std::vector<bool>{false});
  EXPECT_EQ(fake.microphoneDevices, Lines{"hw:1"});

  // The stop line written with the setup line is left for the stop reader.
  fake.runCommandReader();
  EXPECT_EQ(fake.recognizer->utterance(0).endCalls, 1);
}

TEST(StartUpTest, TheRecognizerIsAskedForDetailsWhenTheSetupOrSubtitlesAsk) {
  struct Case {
    std::string setup;
    bool wordDetails;
    bool asked;
  };
  // Either source is enough: a setup of false with wordDetails true still asks, so the setup line
  // cannot turn details off. Only false with false gives false.
  for (const Case& c :
       {Case{"{\"details\":true}", false, true}, Case{"{\"details\":false}", false, false},
        Case{"{\"details\":false}", true, true}, Case{"{}", true, true}}) {
    FakePlatform fake;
    fake.input.write(c.setup + "\n");
    startUp(fake.platform, c.wordDetails);
    EXPECT_EQ(fake.recognizerDetails, std::vector<bool>{c.asked}) << c.setup;
    EXPECT_EQ(fake.recognizerModes, std::vector<Mode>{Mode::dictation});
  }
}

TEST(StartUpTest, EndOfInputBeforeAnyByteGivesTheDefaults) {
  FakePlatform fake;
  fake.input.close();
  startUp(fake.platform);
  EXPECT_EQ(fake.out.types(), Lines{"listening"});
  EXPECT_EQ(fake.recognizerModes, std::vector<Mode>{Mode::dictation});
  // One request with an empty phrase list, which differs from no request at all.
  EXPECT_EQ(fake.recognizerPhrases, std::vector<Lines>{Lines{}});
  EXPECT_EQ(fake.microphoneDevices, Lines{""});
}

TEST(StartUpTest, AStopSignalBeforeTheLaunchEndsTheRunAtOnce) {
  // The signal comes while the recogniser loads: "ended" and status 0, and the microphone is
  // never asked for. (The test's exit returns, so start-up goes on; a real exit would not.)
  FakePlatform fake;
  fake.input.write("{\"mode\":\"call\"}\n");
  fake.platform.makeRecognizer = [&fake](const RecognizerRequest&) {
    onStopSignal(fake.platform, 1);
    return std::make_unique<Proxy>(fake.recognizer);
  };
  startUp(fake.platform);
  // Start-up carries on after the fake exit, so a lone "ended" also shows that no "listening"
  // follows it.
  EXPECT_EQ(fake.out.types(), Lines{"ended"});
  EXPECT_EQ(fake.out.exits, std::vector<int>{0});
}

TEST(StartUpTest, AStopSignalWhileTheMicrophoneOpensEndsTheRunAtOnce) {
  // A sound server slow to answer keeps the microphone opening for seconds: the signal ends
  // the run then and there, as before the launch.
  FakePlatform fake;
  fake.input.write("{\"mode\":\"call\"}\n");
  // Raised from inside the opening, after the microphone was asked for but before "listening" is
  // reported.
  fake.mic.whileOpening = [&fake] { onStopSignal(fake.platform, 1); };
  startUp(fake.platform);
  EXPECT_EQ(fake.out.types(), Lines{"ended"});
  EXPECT_EQ(fake.out.exits, std::vector<int>{0});
}

TEST(StartUpTest, AFirstStopSignalActsLikeStopAndASecondEndsTheRun) {
  FakePlatform fake;
  fake.input.write("{\"mode\":\"call\"}\n");  // input stays open: only the signal ends it
  startUp(fake.platform);
  // Puts text in utterance 0, so the first signal has an utterance to end.
  fake.recognizer->partial(0, "hello there");
  fake.drain();

  onStopSignal(fake.platform, 1);
  fake.runCommandReader();
  EXPECT_EQ(fake.recognizer->utterance(0).endCalls, 1);
  EXPECT_TRUE(fake.out.exits.empty());

  // The fake recogniser has delivered no final result, so the run is still open; the second signal
  // ends it without waiting for one, and no final event appears.
  onStopSignal(fake.platform, 2);
  EXPECT_EQ(fake.out.types(), (Lines{"listening", "partial", "ended"}));
  EXPECT_EQ(fake.out.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace earshot::testing
