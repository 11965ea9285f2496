// Converts captured audio in any format into the decoder's 16 kHz mono 16-bit samples: the
// channels averaged, then resampled with libsoxr, whose filter state carries over from one
// buffer to the next. One per run, used on the capture thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/audio.h"

struct soxr;

namespace earshot::speech {

class AudioConverter {
 public:
  AudioConverter() = default;
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // Appends the samples of `buffer` to `out`. False when its format cannot be converted:
  // no channels, or a rate outside 1 kHz to 768 kHz.
  bool convert(const AudioBuffer& buffer, std::vector<std::int16_t>& out);
  // Appends what is still inside the resampler's filter, at the end of the audio.
  void flush(std::vector<std::int16_t>& out);

 private:
  bool restart(const AudioFormat& format, std::vector<std::int16_t>& out);

  soxr* resampler_ = nullptr;
  AudioFormat format_;
  bool started_ = false;
  std::vector<float> mono_;
};

}  // namespace earshot::speech
