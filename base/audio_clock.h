// A clock driven by audio rather than by time: it stands still until its owner, the reader of
// a file decoded faster than real time, moves it on by the audio delivered, and it fires the
// deadlines so reached only when that owner asks, one at a time, on the owner's thread. Any
// thread may read it and set deadlines.
#pragma once

#include <map>
#include <mutex>

#include "base/dispatch.h"

namespace earshot {

class AudioClock final : public Clock {
 public:
  // Starts at `start`.
  explicit AudioClock(MonoTime start = MonoTime{});

  MonoTime monoNow() override;
  // `fire` runs in fireNextDue(), once the clock has reached `deadline`.
  void at(MonoTime deadline, Work fire) override;

  // Moves the clock on to `time`; an earlier time leaves it where it is.
  void advanceTo(MonoTime time);
  // Fires the earliest deadline that the clock has reached, if any; equal deadlines in the
  // order they were set. False when none is due.
  bool fireNextDue();

 private:
  std::mutex mutex_;
  MonoTime now_;
  std::multimap<MonoTime, Work> deadlines_;
};

}  // namespace earshot
