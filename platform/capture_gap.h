// Finds audio that was lost on its way from the microphone: a sound server drops what its
// buffer cannot hold while earshot is stopped or stuck, and an ALSA device overruns when the
// capture thread is late; neither says how much was lost. The capture thread's clock does: live
// audio comes at the clock's pace, and once it comes so again after a gap, it lags the clock by
// what is missing. A microphone owns one; capture thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace earshot {

class CaptureGap {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Less is the ordinary unevenness of delivery.
  static constexpr double kLeastMissingSeconds = 0.5;
  // What stands for the missing audio (see AudioBuffer): long enough to be a pause that ends
  // the speech before it in either mode, short enough to be heard at once.
  static constexpr double kMostSilenceSeconds = 3.0;

  // Of a buffer of `frames` frames at `rate` frames a second that arrived at `now`: how many
  // frames of silence should go before it to stand for audio that was lost (0 for none).
  std::uint64_t missingBefore(std::uint64_t frames, double rate, Time now);
  // The stream starts over (a new one after a lost one): nothing before counts.
  void restart() { start_.reset(); }

 private:
  std::optional<Time> start_;
  Time lastArrival_;
  double heardSeconds_ = 0;  // audio since start_, the silence put in included
  // The least that live audio has lagged the clock, following a slow drift of the device's
  // clock against the system's.
  double leastLag_ = 0;
  // The lag of the buffer before, when it was live and behind.
  std::optional<double> behindLag_;
};

}  // namespace earshot
