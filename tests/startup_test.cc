#include "app/startup.h"

#include <gtest/gtest.h>

#include "listener/listener.h"
#include "tests/fakes.h"

namespace earshot::testing {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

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
    EXPECT_EQ(fake.recognizerModes, std::vector<Mode>{Mode::call}) << c.name;
  }
}

TEST(StartUpTest, SuccessLaunchesTheListenerWithTheSetupAndParksInTheMainLoop) {
  FakePlatform fake;
  fake.input.write("{\"mode\":\"call\",\"words\":[\"Ngozi\"]}\nstop\n");
  startUp(fake.platform);
  EXPECT_DOUBLE_EQ(PAUSE_SECONDS, 1.2);
  EXPECT_EQ(fake.out.types(), Lines{"listening"});
  EXPECT_EQ(fake.asks, Lines{"microphone"});
  EXPECT_EQ(fake.loop.runs, 1);
  EXPECT_EQ(fake.recognizerModes, std::vector<Mode>{Mode::call});
  EXPECT_EQ(fake.recognizerPhrases, std::vector<Lines>{Lines{"Ngozi"}});

  // The stop line written with the setup line is left for the stop reader.
  fake.runCommandReader();
  EXPECT_EQ(fake.recognizer->utterance(0).endCalls, 1);
}

TEST(StartUpTest, EndOfInputBeforeAnyByteGivesTheDefaults) {
  FakePlatform fake;
  fake.input.close();
  startUp(fake.platform);
  EXPECT_EQ(fake.out.types(), Lines{"listening"});
  EXPECT_EQ(fake.recognizerModes, std::vector<Mode>{Mode::dictation});
  EXPECT_EQ(fake.recognizerPhrases, std::vector<Lines>{Lines{}});
}

}  // namespace
}  // namespace earshot::testing
