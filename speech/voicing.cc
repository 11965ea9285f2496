#include "speech/voicing.h"

#include <algorithm>
#include <cmath>

namespace earshot::speech {

void Voicing::reset() {
  window_.fill(0);
  filled_ = 0;
  voicedInARow_ = 0;
  heard_ = false;
  lastPeriod_ = 0;
  pitchPairs_ = 0;
  samePitchPairs_ = 0;
}

bool Voicing::steadyPitch() const {
  return pitchPairs_ >= kLeastPitchPairs &&
         static_cast<float>(samePitchPairs_) > kMostSamePitch * static_cast<float>(pitchPairs_);
}

void Voicing::hear(const std::int16_t* samples, std::size_t count) {
  float* block = window_.data() + kLongestPeriod;
  for (std::size_t i = 0; i < count; ++i) {
    block[filled_++] = samples[i];
    if (filled_ < kBlockSamples) continue;
    float period = blockPeriod();
    if (period != 0 && lastPeriod_ != 0) {
      ++pitchPairs_;
      if (std::abs(period - lastPeriod_) <= kSamePeriod) ++samePitchPairs_;
    }
    lastPeriod_ = period;
    voicedInARow_ = period != 0 ? voicedInARow_ + 1 : 0;
    heard_ = heard_ || voicedInARow_ >= kVoicedBlocks;
    std::copy(window_.end() - kLongestPeriod, window_.end(), window_.begin());
    filled_ = 0;
  }
}

// YIN's test: d(lag) is the squared difference between the block and the audio `lag` samples
// earlier; divided by the mean of d over the lags up to it, a periodic block dips near zero at
// its period, while noise stays near one. The period is the bottom of the first dip below the
// threshold, between lags.
float Voicing::blockPeriod() const {
  const float* block = window_.data() + kLongestPeriod;
  float energy = 0;
  for (std::size_t j = 0; j < kBlockSamples; ++j) energy += block[j] * block[j];
  if (energy < kQuietestLevel * kQuietestLevel * kBlockSamples) return 0;
  float cumulative = 0;
  std::size_t period = 0;
  float lowest = kMaxDifference;
  // The normalised difference one lag before the lowest; below the shortest period it counts
  // as 1, no likeness at all.
  float before = 1;
  float previous = 1;  // the normalised difference of the lag before, within the range
  for (std::size_t lag = 1; lag <= kLongestPeriod; ++lag) {
    const float* earlier = block - lag;
    // Four sums side by side, which the compiler turns into one vector sum.
    float sums[4] = {0, 0, 0, 0};
    for (std::size_t j = 0; j < kBlockSamples; j += 4) {
      for (std::size_t k = 0; k < 4; ++k) {
        float step = block[j + k] - earlier[j + k];
        sums[k] += step * step;
      }
    }
    float difference = sums[0] + sums[1] + sums[2] + sums[3];
    cumulative += difference;
    if (lag < kShortestPeriod || cumulative <= 0) continue;
    float normalised = difference * static_cast<float>(lag) / cumulative;
    if (normalised < lowest) {
      before = previous;
      lowest = normalised;
      period = lag;
    } else if (period != 0) {
      // The bottom of the parabola through the lowest value and its neighbours.
      float curvature = before - 2 * lowest + normalised;
      float offset = curvature > 0 ? 0.5f * (before - normalised) / curvature : 0;
      return static_cast<float>(period) + offset;
    }
    previous = normalised;
  }
  return static_cast<float>(period);
}

}  // namespace earshot::speech
