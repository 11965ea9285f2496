// A clock for tests: wall and monotonic time stand still until advance() moves them, firing the
// deadlines that fall due on the way. Used from the test thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <utility>

#include "platform/dispatch.h"

namespace earshot {

class VirtualClock : public Clock {
 public:
  // 2026-01-01T00:00:00Z.
  static constexpr std::chrono::seconds kStartWall{1767225600};

  WallTime wallNow() override { return wall_; }
  MonoTime monoNow() override { return mono_; }
  void at(MonoTime deadline, Work fire) override { deadlines_.emplace(deadline, std::move(fire)); }

  // Moves both clocks forward by `d`. Each deadline that falls due fires in deadline order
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

  // Jumps the wall clock alone, as when the system clock is set.
  void setWall(WallTime wall) { wall_ = wall; }

  std::size_t pendingDeadlines() const { return deadlines_.size(); }

 private:
  void moveTo(MonoTime mono) {
    wall_ += std::chrono::duration_cast<WallTime::duration>(mono - mono_);
    mono_ = mono;
  }

  WallTime wall_{kStartWall};
  MonoTime mono_{std::chrono::hours(1000)};
  std::multimap<MonoTime, Work> deadlines_;
};

}  // namespace earshot
