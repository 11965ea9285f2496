// The audio-driven clock and the settling of fast file decoding: deadlines fire only when the
// clock has been moved on to them, settle() returns only once tracked work (and what it causes
// in turn) has run and the recogniser waits, and each item's lines are written before the next.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/audio_clock.h"
#include "base/dispatch.h"
#include "base/settling.h"
#include "protocol/line_queue.h"

namespace earshot {
namespace {

using namespace std::chrono_literals;

TEST(AudioClock, FiresWhatIsDueInDeadlineOrderOnlyWhenAsked) {
  AudioClock clock;
  MonoTime start = clock.monoNow();
  std::vector<int> fired;
  clock.at(start + 300ms, [&] { fired.push_back(2); });
  clock.at(start + 100ms, [&] { fired.push_back(1); });
  clock.at(start + 300ms, [&] { fired.push_back(3); });
  clock.at(start + 301ms, [&] { fired.push_back(4); });

  EXPECT_FALSE(clock.fireNextDue());
  clock.advanceTo(start + 300ms);
  EXPECT_TRUE(fired.empty()) << "moving the clock fires nothing by itself";
  while (clock.fireNextDue()) {
  }
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  clock.advanceTo(start + 200ms);
  EXPECT_EQ(clock.monoNow(), start + 300ms) << "never back";
}

TEST(AudioClock, ARepeatingTimerTicksOnAudioTime) {
  AudioClock clock;
  std::unique_ptr<Queue> queue = makeSerialQueue("ticks");
  std::atomic<int> ticks{0};
  auto timer = RepeatingTimer::make(clock, *queue, 300ms, [&] { ++ticks; });
  timer->start();
  MonoTime start = clock.monoNow();
  for (int step = 1; step <= 10; ++step) {
    clock.advanceTo(start + step * 100ms);
    while (clock.fireNextDue()) {
    }
  }
  queue->sync([] {});
  EXPECT_EQ(ticks.load(), 3);
}

// A recogniser that is busy for a while after each result it is given, then posts one more.
TEST(Settling, WaitsForTrackedWorkAndWhatItCauses) {
  std::atomic<bool> recognizerBusy{false};
  Settling settling(
      [&] {
        while (recognizerBusy.load()) std::this_thread::sleep_for(1ms);
      },
      [] {});
  std::unique_ptr<Queue> queue = settling.makeQueue("listen");
  std::atomic<int> done{0};
  queue->async([&] {
    std::this_thread::sleep_for(20ms);
    recognizerBusy = true;
    std::thread([&] {
      std::this_thread::sleep_for(20ms);
      queue->async([&] { ++done; });  // the recogniser's result
      recognizerBusy = false;
    }).detach();
    ++done;
  });
  std::stop_source stop;
  EXPECT_TRUE(settling.settle(stop.get_token()));
  EXPECT_EQ(done.load(), 2);
}

TEST(Settling, StartUpIsPendingUntilTheMainLoopRunsAndStopEndsTheWait) {
  // A main loop runs for good, so it and what it uses are never destroyed.
  Settling& settling = *new Settling([] {}, [] {});
  MainLoop* loop = settling.track(*makeMainLoop().release()).release();
  std::stop_source stop;
  std::future<bool> settled =
      std::async(std::launch::async, [&] { return settling.settle(stop.get_token()); });
  EXPECT_EQ(settled.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  EXPECT_FALSE(settled.get());

  std::thread([&] { loop->run(); }).detach();
  std::stop_source again;
  EXPECT_TRUE(settling.settle(again.get_token()));
}

// Two partials of one utterance from one step of audio: had the writer not taken the first
// before the second came, the second would replace it, as a writer late by chance once did.
TEST(Settling, WritesEachItemsLinesBeforeTheNextItemRuns) {
  std::mutex mutex;
  LineQueue unwritten;
  std::vector<std::string> written;
  Settling settling([] {},
                    [&] {
                      std::lock_guard lock(mutex);
                      while (std::optional<std::string> line = unwritten.pop())
                        written.push_back(*line);
                    });
  std::unique_ptr<Queue> queue = settling.makeQueue("listen");
  for (const char* text : {"Message from extension pray", "Message from extension prep"}) {
    queue->async([&, text] {
      std::lock_guard lock(mutex);
      unwritten.pushPartial(1, text);
    });
  }
  std::stop_source stop;
  EXPECT_TRUE(settling.settle(stop.get_token()));
  EXPECT_EQ(written, (std::vector<std::string>{"Message from extension pray",
                                               "Message from extension prep"}));
}

}  // namespace
}  // namespace earshot
