/*
 * Checks the serial queue, the clocks and their timers, and the main loop. The queue and main loop
 * tests run real threads and use semaphores to fix the order where it matters. Most timer tests
 * use VirtualClock and ManualQueue instead, so time moves only in advance() and queued work runs
 * only in drain(). A deadline then shows as two steps: the clock hands work to the queue, and the
 * drain runs it.
 */
#include "base/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "tests/manual_queue.h"
#include "tests/virtual_clock.h"

namespace earshot {
namespace {

using namespace std::chrono_literals;

TEST(DispatchTest, SecondsBetween) {
  MonoTime t{std::chrono::seconds(1000)};
  EXPECT_DOUBLE_EQ(secondsBetween(t, t + 1234900us), 1.2349);
  // The sign is kept: an end before the start gives a negative number, not zero.
  EXPECT_DOUBLE_EQ(secondsBetween(t + 2s, t), -2.0);
  EXPECT_EQ(secondsBetween(t, t), 0.0);
}

TEST(SerialQueueTest, IsCurrentOnlyInItsOwnWork) {
  std::unique_ptr<Queue> queue = makeSerialQueue("listen");
  std::unique_ptr<Queue> other = makeSerialQueue("other");
  // Each flag starts as the opposite of what is expected, so work that never ran would fail the
  // checks too.
  bool inOwn = false, inOther = true;
  queue->sync([&] { inOwn = queue->isCurrent(); });
  other->sync([&] { inOther = queue->isCurrent(); });
  EXPECT_TRUE(inOwn);
  EXPECT_FALSE(inOther);
  EXPECT_FALSE(queue->isCurrent());
  // The test thread is not the queue's, so the assertion must end the process; the death test runs
  // it in a child and looks for the message on its standard error.
  EXPECT_DEATH(assertOnQueue(*queue), "ran off its queue");
}

TEST(SerialQueueTest, RunsInOrderWithoutOverlap) {
  std::unique_ptr<Queue> queue = makeSerialQueue("listen");
  EXPECT_EQ(queue->label(), "listen");
  std::vector<int> ran;  // touched only on the queue
  std::atomic<int> running = 0;
  bool overlapped = false;
  auto submit = [&](int base) {
    for (int i = 0; i < 500; ++i) {
      queue->async([&, n = base + i] {
        // The counter is atomic so that two items running at once would be seen: the second would
        // count 2.
        if (++running != 1) overlapped = true;
        ran.push_back(n);
        --running;
      });
    }
  };
  // One thread submits 1000 to 1499 while this one submits 0 to 499, so a number tells who
  // submitted it.
  std::thread other(submit, 1000);
  submit(0);
  other.join();
  // Both submitters are done, so this empty item comes after all of theirs; once it returns, the
  // plain variables can be read here.
  queue->sync([] {});

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), 1000u);
  // Each submitter's items keep their order.
  int lastLow = -1, lastHigh = 999;
  // Each last value starts one below its submitter's first number, -1 and 999. How the two runs
  // interleave is left open.
  for (int n : ran) {
    int& last = n < 1000 ? lastLow : lastHigh;
    EXPECT_EQ(n, last + 1);
    last = n;
  }
}

TEST(SerialQueueTest, SyncFromAnotherThreadWaitsForItsWork) {
  std::unique_ptr<Queue> queue = makeSerialQueue("listen");
  std::binary_semaphore release(0);
  std::vector<std::string> order;  // touched only on the queue, then after sync returns
  std::thread::id ranOn;
  queue->async([&] {
    release.acquire();  // holds the queue until the other thread has submitted
    order.push_back("first");
  });
  std::thread other([&] {
    release.release();
    queue->sync([&] {
      order.push_back("sync");
      ranOn = std::this_thread::get_id();
    });
    // No lock is needed: sync() has returned, so the queue has finished with the vector.
    order.push_back("after");
  });
  other.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "sync", "after"}));
  EXPECT_NE(ranOn, other.get_id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(SerialQueueTest, DestructionRunsSubmittedWorkThenJoins) {
  std::vector<int> ran;
  {
    std::unique_ptr<Queue> queue = makeSerialQueue("short");
    // The items refer to a vector declared outside the block, so it outlives the queue, whose
    // destructor runs them all before it returns.
    for (int i = 0; i < 100; ++i) queue->async([&ran, i] { ran.push_back(i); });
  }
  EXPECT_EQ(ran.size(), 100u);
  makeSerialQueue("idle");  // created and destroyed at once
}

// A queue destroyed from its own thread cannot join itself, yet what was submitted before must
// still run.
TEST(SerialQueueTest, CanBeDestroyedByItsOwnWork) {
  std::unique_ptr<Queue> queue = makeSerialQueue("self");
  std::binary_semaphore go(0), done(0);
  bool laterRan = false;
  queue->async([&] {
    // Holds the first item until the second is submitted; otherwise the pointer could be reset
    // while the test thread still uses it.
    go.acquire();
    queue.reset();
  });
  queue->async([&] {
    laterRan = true;
    done.release();
  });
  go.release();
  done.acquire();
  EXPECT_TRUE(laterRan);
  EXPECT_EQ(queue, nullptr);
}

TEST(VirtualClockTest, FiresDueDeadlinesInOrderAtTheirTimes) {
  VirtualClock clock;
  MonoTime t0 = clock.monoNow();
  std::vector<std::pair<std::string, MonoTime>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, clock.monoNow()); };
  };
  clock.at(t0 + 2s, record("b"));
  clock.at(t0 + 1s, record("a1"));
  clock.at(t0 + 1s, [&] {
    fired.emplace_back("a2", clock.monoNow());
    // Due at 1 s + 500 ms = 1.5 s, inside the advance under way, so it must fire in the same call
    // and before "b" at 2 s.
    clock.at(clock.monoNow() + 500ms, record("set while advancing"));
    // Due at 6 s, past the 3 s reached, so it is the one deadline still pending at the end.
    clock.at(clock.monoNow() + 5s, record("too late"));
  });
  int afterFires = 0;
  clock.advance(3s, [&] { ++afterFires; });

  EXPECT_EQ(
      fired,
      (std::vector<std::pair<std::string, MonoTime>>{
          {"a1", t0 + 1s}, {"a2", t0 + 1s}, {"set while advancing", t0 + 1500ms}, {"b", t0 + 2s}}));
  // The callback runs once for each deadline fired, not once for each moment: two of the four
  // share 1 s.
  EXPECT_EQ(afterFires, 4);
  EXPECT_EQ(clock.monoNow(), t0 + 3s);
  EXPECT_EQ(clock.pendingDeadlines(), 1u);
}

TEST(RunAtTest, RunsOnTheQueueAtTheDeadline) {
  VirtualClock clock;
  ManualQueue queue;
  MonoTime deadline = clock.monoNow() + 4s;
  std::vector<MonoTime> ran;
  runAt(clock, queue, deadline, [&] { ran.push_back(clock.monoNow()); });
  // One millisecond short hands nothing on; reaching the deadline exactly does.
  clock.advance(3999ms);
  EXPECT_EQ(queue.size(), 0u);
  clock.advance(1ms);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_TRUE(ran.empty());  // the clock only hands the work on
  queue.drain();
  EXPECT_EQ(ran, std::vector<MonoTime>{deadline});
}

TEST(RepeatingTimerTest, TicksEveryIntervalWithoutDrift) {
  VirtualClock clock;
  ManualQueue queue("listen");
  MonoTime t0 = clock.monoNow();
  std::vector<std::chrono::nanoseconds> ticks;
  auto timer =
      RepeatingTimer::make(clock, queue, 300ms, [&] { ticks.push_back(clock.monoNow() - t0); });
  timer->start();
  // Draining after each deadline runs the tick while the clock still reads that deadline, so the
  // recorded times are exact.
  clock.advance(299ms, [&] { queue.drain(); });
  EXPECT_TRUE(ticks.empty());
  clock.advance(1ms, [&] { queue.drain(); });
  EXPECT_EQ(ticks, std::vector<std::chrono::nanoseconds>{300ms});

  // A long stretch, advanced in uneven steps: every tick lands on a multiple of 0.3 s.
  for (int i = 0; i < 100; ++i) clock.advance(77ms, [&] { queue.drain(); });
  // 300 ms plus 100 steps of 77 ms make 8 s, and this brings it to 10 s. Since 300 is no multiple
  // of 77, ticks fall inside steps.
  clock.advance(2s, [&] { queue.drain(); });
  ASSERT_EQ(ticks.size(), 33u);  // 0.3 s to 9.9 s; now at 10.0 s
  for (std::size_t k = 0; k < ticks.size(); ++k) EXPECT_EQ(ticks[k], 300ms * (k + 1));
}

TEST(RepeatingTimerTest, TicksCeaseOnceTheOwnerLetsGo) {
  VirtualClock clock;
  ManualQueue queue;
  int ticks = 0;
  auto timer = RepeatingTimer::make(clock, queue, 300ms, [&] { ++ticks; });
  timer->start();
  clock.advance(600ms, [&] { queue.drain(); });
  EXPECT_EQ(ticks, 2);

  clock.advance(300ms);  // a tick is queued but has not run yet
  std::weak_ptr<RepeatingTimer> weak = timer;
  timer.reset();
  EXPECT_TRUE(weak.expired());  // the pending deadline did not keep it alive
  // The third tick, queued at 900 ms, is still run by the queue but must find its timer gone and
  // count nothing.
  queue.drain();
  clock.advance(3s, [&] { queue.drain(); });
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(clock.pendingDeadlines(), 0u);
}

// Letting go of a timer waits while its deadline is handing a tick to the queue, so that the
// owner may destroy the queue right after; the tick so handed on never runs.
TEST(RepeatingTimerTest, LettingGoWaitsForATickBeingHandedOn) {
  // Stops the hand-over halfway: entered reports that the deadline has reached async(), and gate
  // keeps it there until the test lets it go on.
  struct GatedQueue final : ManualQueue {
    std::binary_semaphore entered{0}, gate{0};
    void async(Work work) override {
      entered.release();
      gate.acquire();
      ManualQueue::async(std::move(work));
    }
  };
  VirtualClock clock;
  GatedQueue queue;
  int ticks = 0;
  auto timer = RepeatingTimer::make(clock, queue, 300ms, [&] { ++ticks; });
  timer->start();
  std::thread deadline([&] { clock.advance(300ms); });
  queue.entered.acquire();

  std::binary_semaphore letGo(0);
  std::thread owner([&] {
    timer.reset();
    letGo.release();
  });
  // The owner must still be blocked after 100 ms. If it was not, the semaphore has been taken here
  // already, so the later acquire is skipped to keep a failing test from hanging.
  bool early = letGo.try_acquire_for(100ms);
  EXPECT_FALSE(early);
  queue.gate.release();
  if (!early) letGo.acquire();
  owner.join();
  deadline.join();
  queue.drain();
  EXPECT_EQ(ticks, 0);
}

TEST(SystemClockTest, DeadlinesFire) {
  Clock& clock = systemClock();
  std::counting_semaphore<> fired(0);
  clock.at(clock.monoNow() + 5ms, [&] { fired.release(); });
  clock.at(clock.monoNow() - 1s, [&] { fired.release(); });  // already due
  fired.acquire();
  fired.acquire();

  std::unique_ptr<Queue> queue = makeSerialQueue("ticks");
  std::counting_semaphore<> ticked(0);
  auto timer = RepeatingTimer::make(clock, *queue, 2ms, [&] { ticked.release(); });
  timer->start();
  for (int i = 0; i < 3; ++i) ticked.acquire();
  // Letting go on the queue itself means no tick is running meanwhile, and none can touch the
  // semaphore after it goes out of scope.
  queue->sync([&] { timer.reset(); });
}

TEST(MainLoopTest, RunsPostedWorkInOrderOnItsThread) {
  // run() never returns, so the loop and its thread are left parked when the test ends.
  MainLoop* loop = makeMainLoop().release();
  std::thread::id loopThread;
  std::mutex mutex;
  std::vector<int> ran;
  std::binary_semaphore done(0);
  for (int i = 0; i < 50; ++i) {
    loop->post([&, i] {
      std::lock_guard lock(mutex);
      ran.push_back(i);
      loopThread = std::this_thread::get_id();
    });
  }
  std::thread runner([loop] { loop->run(); });
  // The id is taken before detach(), after which the thread object no longer has it.
  std::thread::id runnerId = runner.get_id();
  runner.detach();
  // Posted after the fifty others, so once it has run they have too.
  loop->post([&] { done.release(); });
  done.acquire();
  std::lock_guard lock(mutex);
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_EQ(loopThread, runnerId);
}

}  // namespace
}  // namespace earshot
