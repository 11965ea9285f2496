/*
 * Keeps a time and its pending deadlines under one mutex. Moving the time fires nothing: a call of
 * fireNextDue() runs at most one deadline, so several reached at once need several calls.
 */
#include "base/audio_clock.h"

#include <utility>

namespace earshot {

AudioClock::AudioClock(MonoTime start) : now_(start) {}

MonoTime AudioClock::monoNow() {
  std::lock_guard lock(mutex_);
  return now_;
}

void AudioClock::at(MonoTime deadline, Work fire) {
  std::lock_guard lock(mutex_);
  deadlines_.emplace(deadline, std::move(fire));
}

void AudioClock::advanceTo(MonoTime time) {
  std::lock_guard lock(mutex_);
  if (time > now_) now_ = time;
}

bool AudioClock::fireNextDue() {
  Work fire;
  {
    std::lock_guard lock(mutex_);
    // A deadline equal to the present time is already due.
    if (deadlines_.empty() || deadlines_.begin()->first > now_) return false;
    fire = std::move(deadlines_.extract(deadlines_.begin()).mapped());
  }
  // Unlocked: a repeating timer sets its next deadline from here.
  fire();
  return true;
}

}  // namespace earshot
