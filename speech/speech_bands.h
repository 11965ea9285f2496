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
  // Each band's band-pass filter of gain 1 at its centre and its last two outputs, side by
  // side so that one sample runs through every band at once; the last two inputs, which all
  // bands share.
  Energies b0_{}, a1_{}, a2_{};
  Energies y1_{}, y2_{};
  float x1_ = 0, x2_ = 0;
};

}  // namespace earshot::speech
