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
    Filter& filter = filters_[band];
    filter.b0 = static_cast<float>(alpha / (1 + alpha));
    filter.a1 = static_cast<float>(-2 * std::cos(turn) / (1 + alpha));
    filter.a2 = static_cast<float>((1 - alpha) / (1 + alpha));
  }
}

SpeechBands::Energies SpeechBands::frameEnergies(const float* samples, std::size_t count) {
  Energies energies{};
  for (std::size_t band = 0; band < kBands; ++band) {
    Filter f = filters_[band];
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
      float x = samples[i] / 32768.0f;
      float y = f.b0 * (x - f.x2) - f.a1 * f.y1 - f.a2 * f.y2;
      f.x2 = f.x1;
      f.x1 = x;
      f.y2 = f.y1;
      f.y1 = y;
      sum += y * y;
    }
    filters_[band] = f;
    energies[band] = count == 0 ? 0 : sum / static_cast<float>(count);
  }
  return energies;
}

}  // namespace earshot::speech
