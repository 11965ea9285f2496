// Watches captured audio for digital silence: a stretch of exact zeros, which a muted or dead
// input delivers and a live microphone never does (even a quiet room leaves some noise). Fed on
// the capture thread, where a buffer with sound costs a look at its last samples; used by
// one thread only.
#pragma once

#include <cstdint>

#include "platform/audio.h"

namespace earshot {

class DigitalSilence {
 public:
  explicit DigitalSilence(double seconds) : seconds_(seconds) {}

  // True once per stretch of zeros: for the buffer with which it reaches `seconds`.
  bool hear(const AudioBuffer& buffer);
  // Starts measuring afresh, as for a new stream whose silence has not been reported yet.
  void reset();

 private:
  const double seconds_;
  // Frames of zeros since the last sound.
  std::uint64_t silentFrames_ = 0;
  bool reported_ = false;
};

}  // namespace earshot
