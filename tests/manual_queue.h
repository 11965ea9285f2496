// A serial queue for tests: work waits until the test drains it on its own thread, so tests
// decide exactly when queued work runs. Used from the test thread only.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include "base/dispatch.h"

namespace earshot {

class ManualQueue : public Queue {
 public:
  explicit ManualQueue(std::string label = "manual") : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void async(Work work) override { items_.push_back(std::move(work)); }

  // Runs what is pending first, so that order is kept, then `work`.
  void sync(Work work) override {
    drain();
    run(work);
  }

  // Work runs on the test thread; the queue is current while it does.
  bool isCurrent() const override { return running_ > 0; }

  // Runs items, including those added meanwhile, until none is left.
  void drain() {
    while (!items_.empty()) {
      Work work = std::move(items_.front());
      items_.pop_front();
      run(work);
    }
  }

  std::size_t size() const { return items_.size(); }

 private:
  void run(const Work& work) {
    ++running_;
    work();
    --running_;
  }

  std::string label_;
  std::deque<Work> items_;
  int running_ = 0;
};

}  // namespace earshot
