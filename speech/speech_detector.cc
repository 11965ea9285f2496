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
    rawFrame_[filled_] = sample;
    frame_[filled_++] = sample - 0.97f * previousSample_;
    previousSample_ = sample;
    ++position_;
    if (filled_ == kFrameSamples) {
      judgeFrame();
      filled_ = 0;
    }
  }
}

void SpeechDetector::speechGoesOn() {
  if (!inSpeech_) stretchStart_ = position_;
  inSpeech_ = true;
  quietInARow_ = 0;
}

void SpeechDetector::judgeFrame() {
  double energy = 0;
  for (float sample : frame_) energy += static_cast<double>(sample) * sample;
  double meanSquare = energy / kFrameSamples / (32768.0 * 32768.0);
  float levelDb = static_cast<float>(10 * std::log10(std::max(meanSquare, 1e-12)));

  levels_[levelsHeard_ % kFloorFrames] = levelDb;
  ++levelsHeard_;
  hearBands();
  float floorDb = *std::min_element(std::begin(levels_),
                                    std::begin(levels_) + std::min(levelsHeard_, kFloorFrames));
  bool loud = levelDb > kQuietestDb && (levelDb > floorDb + kAboveFloorDb || bandsAboveShape());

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

void SpeechDetector::hearBands() {
  SpeechBands::Energies energies = bands_.frameEnergies(rawFrame_, kFrameSamples);
  float* levels = bandLevels_[(levelsHeard_ - 1) % kFloorFrames];
  for (std::size_t band = 0; band < SpeechBands::kBands; ++band) {
    float& smoothed = smoothedBands_[band];
    smoothed = levelsHeard_ == 1
                   ? energies[band]
                   : kBandSmoothing * smoothed + (1 - kBandSmoothing) * energies[band];
    levels[band] = 10 * std::log10(std::max(smoothed, 1e-14f));
  }
}

// Each band's rise above its floor (the quietest of its levels over the last kFloorFrames
// frames), less the least rise of any band: a louder noise of the same shape rises by as much in
// every band and gives 0.
bool SpeechDetector::bandsAboveShape() {
  const float* now = bandLevels_[(levelsHeard_ - 1) % kFloorFrames];
  int frames = std::min(levelsHeard_, kFloorFrames);
  float rises[SpeechBands::kBands] = {};
  for (int frame = 0; frame < frames; ++frame) {
    for (std::size_t band = 0; band < SpeechBands::kBands; ++band)
      rises[band] = std::max(rises[band], now[band] - bandLevels_[frame][band]);
  }
  float least = *std::min_element(std::begin(rises), std::end(rises));
  float above = 0;
  for (float rise : rises) above += rise - least;
  return above > kBandsAboveShapeDb * SpeechBands::kBands;
}

}  // namespace earshot::speech
