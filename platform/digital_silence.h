// Watches captured audio for silence: a stretch of exact zeros, which a muted or dead input
// delivers and a live microphone never does (even a quiet room leaves some noise), or no audio
// at all, which a stalled stream (corked, suspended, a source that stopped) delivers. hear()
// and reset() belong to the capture thread, where a buffer with sound costs a look at its last
// samples; stalled() to one other thread, which asks it every so often.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/dispatch.h"
#include "platform/audio.h"

namespace earshot {

class DigitalSilence {
 public:
  explicit DigitalSilence(double seconds) : seconds_(seconds) {}

  // True once per silent stretch: for the buffer with which its zeros reach `seconds`.
  bool hear(const AudioBuffer& buffer);
  // Starts measuring afresh, as for a new stream whose silence has not been reported yet.
  void reset();
  // True once per silent stretch: when no buffer (nor reset) has come for `seconds` by the
  // times that stalled() has been given, asked at least every `seconds` / 2 (a later call
  // starts the measure afresh). The first call starts the watch.
  bool stalled(MonoTime now);

 private:
  const double seconds_;
  // The capture thread's: frames of zeros since the last sound.
  std::uint64_t silentFrames_ = 0;
  // Shared: buffers and resets so far, and whether this silent stretch has been reported.
  std::atomic<std::uint64_t> arrivals_ = 0;
  std::atomic<bool> reported_ = false;
  // The watching thread's: the arrivals at its last look, and when it saw the count change.
  std::uint64_t arrivalsSeen_ = 0;
  std::optional<MonoTime> lastArrival_;
  std::optional<MonoTime> lastLook_;
};

}  // namespace earshot
