#include "base/dispatch.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace earshot {
namespace {

// Work items in order, shared by a queue and its thread so that the thread can outlive the
// queue object when the queue is destroyed by its own work.
struct WorkList {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Work> items;
  bool closed = false;

  // Notified under the lock: once the item has run, its queue may be destroyed at once, and
  // the pusher must be done with the list by then.
  void push(Work work) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(work));
    changed.notify_one();
  }

  // The next item, waiting for one; none once closed and empty.
  std::optional<Work> pop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return closed || !items.empty(); });
    if (items.empty()) return std::nullopt;
    Work work = std::move(items.front());
    items.pop_front();
    return work;
  }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_one();
  }
};

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label)
      : label_(std::move(label)), work_(std::make_shared<WorkList>()) {
    thread_ = std::thread([work = work_, name = label_.substr(0, 15)] {
      pthread_setname_np(pthread_self(), name.c_str());
      while (std::optional<Work> item = work->pop()) (*item)();
    });
  }

  ~SerialQueue() override {
    work_->close();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  const std::string& label() const override { return label_; }

  void async(Work work) override { work_->push(std::move(work)); }

  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

  void sync(Work work) override {
    std::mutex mutex;
    std::condition_variable ran;
    bool done = false;
    work_->push([&] {
      work();
      std::lock_guard lock(mutex);
      done = true;
      ran.notify_one();
    });
    std::unique_lock lock(mutex);
    ran.wait(lock, [&] { return done; });
  }

 private:
  const std::string label_;
  const std::shared_ptr<WorkList> work_;
  std::thread thread_;
};

// Deadlines on the steady clock, kept by one thread that waits for the earliest.
class SystemClock final : public Clock {
 public:
  MonoTime monoNow() override { return std::chrono::steady_clock::now(); }

  void at(MonoTime deadline, Work fire) override {
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        std::thread([this] { keepDeadlines(); }).detach();
        started_ = true;
      }
      deadlines_.emplace(deadline, std::move(fire));
    }
    changed_.notify_one();
  }

 private:
  [[noreturn]] void keepDeadlines() {
    pthread_setname_np(pthread_self(), "deadlines");
    std::unique_lock lock(mutex_);
    while (true) {
      if (deadlines_.empty()) {
        changed_.wait(lock);
      } else if (deadlines_.begin()->first > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, deadlines_.begin()->first);
      } else {
        Work fire = std::move(deadlines_.extract(deadlines_.begin()).mapped());
        lock.unlock();
        fire();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Equal deadlines fire in the order they were set: a multimap keeps that order.
  std::multimap<MonoTime, Work> deadlines_;
  bool started_ = false;
};

class StandardMainLoop final : public MainLoop {
 public:
  void post(Work work) override { work_.push(std::move(work)); }

  void run() override {
    while (std::optional<Work> item = work_.pop()) (*item)();
  }

 private:
  WorkList work_;
};

}  // namespace

double secondsBetween(MonoTime from, MonoTime to) {
  return std::chrono::duration<double>(to - from).count();
}

void assertOnQueue(const Queue& queue) {
  if (queue.isCurrent()) return;
  std::fprintf(stderr, "earshot: work of queue \"%s\" ran off its queue\n", queue.label().c_str());
  std::abort();
}

void runAt(Clock& clock, Queue& queue, MonoTime deadline, Work work) {
  clock.at(deadline, [&queue, work = std::move(work)] { queue.async(work); });
}

// What the pending deadline shares with the timer: the deadline hands ticks on under the
// mutex, and the timer's destructor sets `stopped` under it.
struct RepeatingTimer::State {
  State(Clock& clock, Queue& queue, std::chrono::nanoseconds interval, Work tick)
      : clock(clock), queue(queue), interval(interval), tick(std::move(tick)) {}

  Clock& clock;
  Queue& queue;
  const std::chrono::nanoseconds interval;
  const Work tick;
  std::mutex mutex;
  bool stopped = false;
};

std::shared_ptr<RepeatingTimer> RepeatingTimer::make(Clock& clock, Queue& queue,
                                                     std::chrono::nanoseconds interval, Work tick) {
  return std::shared_ptr<RepeatingTimer>(
      new RepeatingTimer(std::make_shared<State>(clock, queue, interval, std::move(tick))));
}

RepeatingTimer::RepeatingTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

RepeatingTimer::~RepeatingTimer() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
}

void RepeatingTimer::start() {
  arm(state_, state_->clock.monoNow() + state_->interval);
}

void RepeatingTimer::arm(const std::shared_ptr<State>& state, MonoTime deadline) {
  state->clock.at(deadline, [state, deadline] {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) return;
      state->queue.async([state] {
        {
          std::lock_guard lock(state->mutex);
          if (state->stopped) return;
        }
        state->tick();
      });
      arm(state, deadline + state->interval);
    }
  });
}

std::unique_ptr<Queue> makeSerialQueue(std::string label) {
  return std::make_unique<SerialQueue>(std::move(label));
}

Clock& systemClock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

std::unique_ptr<MainLoop> makeMainLoop() {
  return std::make_unique<StandardMainLoop>();
}

MainLoop& mainLoop() {
  static MainLoop* loop = makeMainLoop().release();
  return *loop;
}

}  // namespace earshot
