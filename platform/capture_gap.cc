#include "platform/capture_gap.h"

#include <algorithm>
#include <cmath>

namespace earshot {
namespace {

// Audio that comes faster than this many times real time is a backlog being caught up on, not
// live.
constexpr double kLivePace = 2.0;
// Nor is the first buffer after the capture thread stood still this long: a backlog follows it.
constexpr double kLongestLivePeriod = 1.0;
// How far the lag of live audio may rise above its least before the least follows it: a device
// clock slower than the system's by 0.1 % adds 3.6 s an hour.
constexpr double kLagDrift = 0.1;

double secondsBetween(CaptureGap::Time from, CaptureGap::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::uint64_t CaptureGap::missingBefore(std::uint64_t frames, double rate, Time now) {
  double seconds = static_cast<double>(frames) / rate;
  if (!start_) {
    start_ =
        now - std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(seconds));
    lastArrival_ = now;
    heardSeconds_ = seconds;
    leastLag_ = 0;
    behindLag_.reset();
    return 0;
  }
  double period = secondsBetween(lastArrival_, now);
  lastArrival_ = now;
  heardSeconds_ += seconds;
  double lag = secondsBetween(*start_, now) - heardSeconds_;
  bool live = period <= kLongestLivePeriod && seconds <= kLivePace * period;
  double missing = lag - leastLag_;
  // Two live buffers in a row that lag alike: one alone may still lead a backlog.
  bool behind = live && missing >= kLeastMissingSeconds;
  bool confirmed = behind && behindLag_ && std::abs(lag - *behindLag_) < kLagDrift;
  behindLag_ = behind && !confirmed ? std::optional<double>(lag) : std::nullopt;
  if (live && !behind) leastLag_ = std::clamp(leastLag_, lag - kLagDrift, lag);
  if (!confirmed) return 0;
  // The clock runs on as if the missing audio had come; what stands for it is shorter.
  heardSeconds_ += missing;
  return static_cast<std::uint64_t>(std::llround(std::min(missing, kMostSilenceSeconds) * rate));
}

}  // namespace earshot
