#include "base/settling.h"

#include <utility>

namespace earshot {
namespace {

class TrackedQueue final : public Queue {
 public:
  TrackedQueue(std::unique_ptr<Queue> queue, Settling& settling)
      : queue_(std::move(queue)), settling_(settling) {}

  const std::string& label() const override { return queue_->label(); }
  bool isCurrent() const override { return queue_->isCurrent(); }

  void async(Work work) override {
    settling_.submitted();
    // The settling, not this queue: work may run after the queue is destroyed.
    queue_->async([&settling = settling_, work = std::move(work)] {
      work();
      settling.ran();
    });
  }

  void sync(Work work) override {
    settling_.submitted();
    queue_->sync([&] {
      work();
      settling_.ran();
    });
  }

 private:
  const std::unique_ptr<Queue> queue_;
  Settling& settling_;
};

class TrackedMainLoop final : public MainLoop {
 public:
  TrackedMainLoop(MainLoop& loop, Settling& settling) : loop_(loop), settling_(settling) {
    settling_.submitted();  // start-up, until run()
  }

  void post(Work work) override {
    settling_.submitted();
    loop_.post([&settling = settling_, work = std::move(work)] {
      work();
      settling.ran();
    });
  }

  void run() override {
    settling_.ran();
    loop_.run();
  }

 private:
  MainLoop& loop_;
  Settling& settling_;
};

}  // namespace

Settling::Settling(std::function<void()> waitForRecognizer, std::function<void()> waitForOutput)
    : waitForRecognizer_(std::move(waitForRecognizer)), waitForOutput_(std::move(waitForOutput)) {}

std::unique_ptr<Queue> Settling::makeQueue(std::string label) {
  return std::make_unique<TrackedQueue>(makeSerialQueue(std::move(label)), *this);
}

std::unique_ptr<MainLoop> Settling::track(MainLoop& loop) {
  return std::make_unique<TrackedMainLoop>(loop, *this);
}

void Settling::submitted() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

void Settling::ran() {
  waitForOutput_();
  {
    std::lock_guard lock(mutex_);
    --pending_;
    ++ran_;
  }
  changed_.notify_all();
}

// Work that runs may wake the recogniser, and the recogniser's results are more work: settled
// is when the recogniser waits with nothing pending and nothing run since the wait began.
bool Settling::settle(std::stop_token stop) {
  for (;;) {
    std::uint64_t ranBefore;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return pending_ == 0; })) return false;
      ranBefore = ran_;
    }
    waitForRecognizer_();
    std::lock_guard lock(mutex_);
    if (pending_ == 0 && ran_ == ranBefore) return true;
  }
}

}  // namespace earshot
