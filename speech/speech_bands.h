// Splits audio into the bands that hold speech's energy, 100 Hz to 4 kHz, with a two-pole
// band-pass filter per band, and sums each band's energy over a frame: what the speech
// detector compares with each band's own noise floor. One per detector, on its thread.
#pragma once

#include <array>
#include <cstddef>

namespace earshot::speech {

class SpeechBands {
 public:
  static constexpr std::size_t kBands = 8;
  // Each band's mean square (of full scale 1) over the samples of one frame.
  using Energies = std::array<float, kBands>;

  SpeechBands();

  // The frame's samples (of full scale 32768), following the frame before without a gap.
  Energies frameEnergies(const float* samples, std::size_t count);

 private:
  // A band-pass filter of gain 1 at its centre, with its last two inputs and outputs.
  struct Filter {
    float b0 = 0, a1 = 0, a2 = 0;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };
  std::array<Filter, kBands> filters_;
};

}  // namespace earshot::speech
