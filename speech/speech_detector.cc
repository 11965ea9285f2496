#include "speech/speech_detector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

namespace earshot::speech {

void SpeechDetector::reset() {
  *this = SpeechDetector();
}

void SpeechDetector::hear(const std::int16_t* samples, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // A first difference tilts the spectrum towards speech, away from hum and rumble.
    float sample = static_cast<float>(samples[i]);
    frame_[filled_++] = sample - 0.97f * previousSample_;
    previousSample_ = sample;
    ++position_;
    if (filled_ == kFrameSamples) {
      judgeFrame();
      filled_ = 0;
    }
  }
}

void SpeechDetector::judgeFrame() {
  double energy = 0;
  for (float sample : frame_) energy += static_cast<double>(sample) * sample;
  double meanSquare = energy / kFrameSamples / (32768.0 * 32768.0);
  float levelDb = static_cast<float>(10 * std::log10(std::max(meanSquare, 1e-12)));

  levels_[levelsHeard_ % kFloorFrames] = levelDb;
  ++levelsHeard_;
  float floorDb = *std::min_element(std::begin(levels_),
                                    std::begin(levels_) + std::min(levelsHeard_, kFloorFrames));
  bool loud = levelDb > kQuietestDb && levelDb > floorDb + kAboveFloorDb;

  recentLoud_ = ((recentLoud_ << 1) | (loud ? 1u : 0u)) & ((1u << kStartWindow) - 1);
  if (loud) {
    quietInARow_ = 0;
    lastLoudEnd_ = position_;
  } else {
    ++quietInARow_;
  }

  if (!inSpeech_ && std::popcount(recentLoud_) >= kStartFrames) {
    inSpeech_ = true;
    // The stretch began at the oldest loud frame of the window that started it.
    int age = kStartWindow - 1;
    while (age > 0 && !(recentLoud_ & (1u << age))) --age;
    stretchStart_ = position_ - std::min(position_, (age + 1) * kFrameSamples);
  } else if (inSpeech_ && quietInARow_ >= kEndFrames) {
    inSpeech_ = false;
    stretchEnd_ = lastLoudEnd_;
  }
}

}  // namespace earshot::speech
