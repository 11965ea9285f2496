#include "base/stoppable_sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace earshot {
namespace {

using namespace std::chrono_literals;

TEST(StoppableSleepTest, ADeadlineReachedIsTrueAStopFirstIsFalse) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(sleepUntil(std::stop_source().get_token(), std::chrono::steady_clock::now() + 1ms));
  EXPECT_FALSE(sleepUntil(stopped.get_token(), std::chrono::steady_clock::now() + 1h));
}

// As close() does to a capture thread that is pausing: the stop ends a sleep of an hour.
TEST(StoppableSleepTest, AStopRequestedMeanwhileEndsTheSleep) {
  bool slept = true;
  std::jthread sleeper([&](std::stop_token stop) {
    slept = sleepUntil(stop, std::chrono::steady_clock::now() + 1h);
  });
  std::this_thread::sleep_for(20ms);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(slept);
}

}  // namespace
}  // namespace earshot
