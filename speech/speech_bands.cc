#include "speech/speech_bands.h"

#include <cmath>
#include <numbers>

#include "speech/sample_rate.h"

namespace earshot::speech {
namespace {

// Narrow where the first formants lie, wider above, as the ear's bands are.
constexpr float kEdges[SpeechBands::kBands + 1] = {100,  300,  500,  700, 1000,
                                                   1400, 2000, 2800, 4000};

}  // namespace

// The band-pass filter of constant peak gain (b1 = 0, b2 = -b0), centred on the geometric mean
// of the band's edges, as wide as the band.
SpeechBands::SpeechBands() {
  for (std::size_t band = 0; band < kBands; ++band) {
    double low = kEdges[band], high = kEdges[band + 1];
    double centre = std::sqrt(low * high);
    double turn = 2 * std::numbers::pi * centre / kSampleRate;
    double alpha = std::sin(turn) * (high - low) / (2 * centre);
    b0_[band] = static_cast<float>(alpha / (1 + alpha));
    a1_[band] = static_cast<float>(-2 * std::cos(turn) / (1 + alpha));
    a2_[band] = static_cast<float>((1 - alpha) / (1 + alpha));
  }
}

SpeechBands::Energies SpeechBands::frameEnergies(const float* samples, std::size_t count) {
  Energies sums{};
  for (std::size_t i = 0; i < count; ++i) {
    float x = samples[i] / 32768.0f;
    float step = x - x2_;
    for (std::size_t band = 0; band < kBands; ++band) {
      float y = b0_[band] * step - a1_[band] * y1_[band] - a2_[band] * y2_[band];
      y2_[band] = y1_[band];
      y1_[band] = y;
      sums[band] += y * y;
    }
    x2_ = x1_;
    x1_ = x;
  }
  if (count == 0) return sums;
  for (float& sum : sums) sum /= static_cast<float>(count);
  return sums;
}

}  // namespace earshot::speech
