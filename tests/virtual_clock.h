// A clock for tests: time stands still until advance() moves it, firing the deadlines that
// fall due on the way. Used from the test thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "base/dispatch.h"

namespace earshot {

class VirtualClock : public Clock {
 public:
  MonoTime monoNow() override { return mono_; }
  void at(MonoTime deadline, Work fire) override { deadlines_.emplace(deadline, std::move(fire)); }

  // Moves the clock forward by `d`. Each deadline that falls due fires in deadline order
  // (equal ones in the order they were set) with the clock set exactly to it, followed by
  // `afterFire`; deadlines set meanwhile fire too when they fall within `d`.
  void advance(std::chrono::nanoseconds d, const std::function<void()>& afterFire = {}) {
    MonoTime end = mono_ + d;
    while (!deadlines_.empty() && deadlines_.begin()->first <= end) {
      auto node = deadlines_.extract(deadlines_.begin());
      moveTo(std::max(mono_, node.key()));
      node.mapped()();
      if (afterFire) afterFire();
    }
    moveTo(end);
  }

  // The process is stopped for `d` (SIGSTOP): the clock moves on, and the deadlines that fell
  // due meanwhile fire at the next advance(), late.
  void stopFor(std::chrono::nanoseconds d) { moveTo(mono_ + d); }

  std::size_t pendingDeadlines() const { return deadlines_.size(); }

 private:
  void moveTo(MonoTime mono) { mono_ = mono; }

  MonoTime mono_{std::chrono::hours(1000)};
  std::multimap<MonoTime, Work> deadlines_;
};

}  // namespace earshot
