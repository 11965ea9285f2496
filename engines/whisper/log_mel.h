// The log-mel features a Whisper model reads, as its feature extractor defines them: 16 kHz
// audio, a periodic Hann window, frames centred with reflect padding, the power spectrum, the
// model's own mel filters, log10 with a floor, clamped to 8 below the window's maximum, then
// (x + 4) / 4. Made once per model from its preprocessor_config.json; not thread-safe (it keeps
// its scratch), one per thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/whisper/fft.h"

namespace earshot::whisper {

class LogMel {
 public:
  // The front end of the model folder's preprocessor_config.json; nothing, with a line for the
  // user in `error`, when the file is missing or its settings are not a Whisper front end.
  static std::optional<LogMel> load(const std::filesystem::path& folder, std::string& error);
  static std::optional<LogMel> parse(std::string_view json, std::string& error);

  int bins() const { return bins_; }
  int hop() const { return hop_; }
  // The frames of the model's whole window (3000: 30 s).
  int maxFrames() const { return maxSamples_ / hop_; }

  // Writes the features of a window of `frames` frames, 0 < frames ≤ maxFrames(), as
  // [bins()][frames] row-major (the encoder's input) into `features`; false when `frames` is
  // out of range. The audio (samples in [−1, 1]) starts the window; the window is the
  // model's 30 s of audio padded with zeros (longer audio is cut there), reflected at its two
  // ends, and these are its first `frames` frames, the same as the reference's. The clamp to
  // 8 below the maximum takes the maximum over these frames alone: the same as the
  // reference's over 30 s whenever the loudest frame is among them (frames past the audio
  // hold at most the audio's last 200 samples).
  bool compute(std::span<const float> audio, int frames, std::vector<float>& features);

 private:
  struct Filter {
    int first;                   // the first frequency bin with a weight
    std::vector<float> weights;  // from `first` on, up to the last non-zero weight
  };
  LogMel(int hop, int fftSize, int maxSamples, std::vector<Filter> filters);

  int hop_, fftSize_, maxSamples_, bins_;
  std::vector<Filter> filters_;
  std::vector<float> window_;
  PowerSpectrum spectrum_;
  std::vector<float> padded_, frame_, power_;
};

}  // namespace earshot::whisper
