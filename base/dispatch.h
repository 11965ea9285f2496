// Work queues and clocks: a serial queue, delayed work at a monotonic deadline, a repeating
// timer, and the main loop that parks the main thread. Time comes from a Clock, which tests
// replace with a virtual one so that timing rules run without sleeping. For a counting
// semaphore use std::counting_semaphore.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace earshot {

using MonoTime = std::chrono::steady_clock::time_point;
using Work = std::function<void()>;

// Seconds from `from` to `to` as a double.
double secondsBetween(MonoTime from, MonoTime to);

// A serial queue: work runs one item at a time, in submission order, never overlapping.
// Any thread may submit; work must not submit synchronously to its own queue.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual const std::string& label() const = 0;
  virtual void async(Work work) = 0;
  // Runs `work` on the queue and returns once it has run.
  virtual void sync(Work work) = 0;
  // Whether the calling thread is running this queue's work.
  virtual bool isCurrent() const = 0;
};

// Ends the process unless the caller runs on `queue`: state that belongs to a queue is
// touched from its work only.
void assertOnQueue(const Queue& queue);

// The monotonic clock, and the one place where deadlines are kept. The wall clock is never
// read: setting the system time must not move a timing rule.
// Thread-safe; `fire` callbacks run on a thread of the clock's own and must only hand work on.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime monoNow() = 0;
  // Calls `fire` once monoNow() has reached `deadline`.
  virtual void at(MonoTime deadline, Work fire) = 0;
};

// Runs `work` on `queue` once the monotonic clock has reached `deadline`. The queue must
// outlive the deadline.
void runAt(Clock& clock, Queue& queue, MonoTime deadline, Work work);

// A repeating timer: `tick` runs on `queue` one interval after start(), then every interval,
// each deadline the previous one plus the interval (no slack, no drift). Never stops once
// started; ticks cease once the owner lets go. Letting go waits for a deadline that is handing
// a tick to the queue at that moment, so that neither is touched afterwards: clock and queue
// need only outlive the timer object.
class RepeatingTimer {
 public:
  static std::shared_ptr<RepeatingTimer> make(Clock& clock, Queue& queue,
                                              std::chrono::nanoseconds interval, Work tick);
  ~RepeatingTimer();
  // Call once.
  void start();

 private:
  struct State;
  explicit RepeatingTimer(std::shared_ptr<State> state);
  static void arm(const std::shared_ptr<State>& state, MonoTime deadline);

  const std::shared_ptr<State> state_;
};

// The main thread's loop: run() parks the calling thread and runs what is posted to it, in
// order, for good. Any thread may post.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual void post(Work work) = 0;
  virtual void run() = 0;
};

// The real facilities, on the standard library. A queue's thread ends when the queue is
// destroyed, after the work already submitted; systemClock() and mainLoop() are never
// destroyed.
std::unique_ptr<Queue> makeSerialQueue(std::string label);
Clock& systemClock();
std::unique_ptr<MainLoop> makeMainLoop();
MainLoop& mainLoop();

}  // namespace earshot
