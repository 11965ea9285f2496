#include "speech/voicing.h"

#include <algorithm>

namespace earshot::speech {

void Voicing::reset() {
  window_.fill(0);
  filled_ = 0;
  voicedInARow_ = 0;
  heard_ = false;
}

void Voicing::hear(const std::int16_t* samples, std::size_t count) {
  float* block = window_.data() + kLongestPeriod;
  for (std::size_t i = 0; i < count && !heard_; ++i) {
    block[filled_++] = samples[i];
    if (filled_ < kBlockSamples) continue;
    voicedInARow_ = blockVoiced() ? voicedInARow_ + 1 : 0;
    heard_ = voicedInARow_ >= kVoicedBlocks;
    std::copy(window_.end() - kLongestPeriod, window_.end(), window_.begin());
    filled_ = 0;
  }
}

// YIN's test: d(lag) is the squared difference between the block and the audio `lag` samples
// earlier; divided by the mean of d over the lags up to it, a periodic block dips near zero at
// its period, while noise stays near one.
bool Voicing::blockVoiced() const {
  const float* block = window_.data() + kLongestPeriod;
  float energy = 0;
  for (std::size_t j = 0; j < kBlockSamples; ++j) energy += block[j] * block[j];
  if (energy < kQuietestLevel * kQuietestLevel * kBlockSamples) return false;
  float cumulative = 0;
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
    if (lag >= kShortestPeriod &&
        difference * static_cast<float>(lag) < kMaxDifference * cumulative)
      return true;
  }
  return false;
}

}  // namespace earshot::speech
