// The audio of one run on its way from the capture thread to the decoding thread: converted
// to the decoder's 16 kHz mono as it arrives, then kept in a ring of up to kKeptSeconds until
// the decoder reads it, with the positions where audio was lost before it came (gaps). The
// capture thread calls expect() and hear(); the rest is for the decoding thread, with the
// shared lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio.h"
#include "recognition/audio_converter.h"
#include "recognition/audio_ring.h"

namespace earshot::speech {

// The decoding thread's lock over every run's audio and utterances, and the condition that
// wakes it when either changes.
struct DecodingLock {
  std::mutex mutex;
  std::condition_variable changed;
};

class AudioStream {
 public:
  // A minute of audio waits for a decoder that has fallen behind (about 2 MB); beyond that
  // the oldest is dropped.
  static constexpr double kKeptSeconds = 60;
  // The decoding thread is woken once this much audio has gathered: the decoder works far
  // better on a tenth of a second at a time than woken for every 10 ms the capture delivers.
  static constexpr std::size_t kBatchSamples = 1600;

  explicit AudioStream(std::shared_ptr<DecodingLock> lock);

  void expect(const AudioFormat& format);
  void hear(const AudioBuffer& buffer);

  AudioRing& ringLocked() { return ring_; }
  // The first gap after `position` in the ring's positions; those up to it are forgotten.
  std::optional<std::uint64_t> gapAfterLocked(std::uint64_t position);
  // Whether audio came that could not be converted since the last call.
  bool takeConversionFailureLocked();

 private:
  const std::shared_ptr<DecodingLock> lock_;
  AudioConverter converter_;             // capture thread
  std::vector<std::int16_t> converted_;  // capture thread
  AudioRing ring_;
  std::deque<std::uint64_t> gaps_;
  bool conversionFailed_ = false;
};

}  // namespace earshot::speech
