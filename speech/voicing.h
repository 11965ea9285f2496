// Tells whether an utterance's audio holds a voice: the pitch of the vocal folds, which all
// speech has and breath, hiss, fans and clicks have not; and whether that pitch holds still, as
// an instrument's or a tone's does and no speaking voice's. Fed the utterance's samples in
// order, each block of kBlockSamples tested on its own; one per utterance decoder, on the
// decoding thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "speech/sample_rate.h"

namespace earshot::speech {

class Voicing {
 public:
  // The pitch range of speaking voices, in Hz.
  static constexpr int kLowestPitch = 70;
  static constexpr int kHighestPitch = 400;
  // A block is voiced when its difference from itself one period earlier, against the mean
  // difference over all shorter lags (YIN's cumulative-mean-normalised difference), falls
  // below this for some period of the range.
  // (Real voices, with their jitter over a block of two or three periods, dip to 0.4-0.5
  // where synthetic ones dip to 0.1.)
  static constexpr float kMaxDifference = 0.5f;
  // A block quieter than this RMS level (of 32768) is not tested: silence has no voice.
  static constexpr float kQuietestLevel = 30;
  // A voice is heard after this many voiced blocks in a row (60 ms).
  static constexpr int kVoicedBlocks = 3;
  // The pitch holds still when more than this share of the pairs of consecutive voiced blocks
  // have the same period, within kSamePeriod samples, once there are kLeastPitchPairs pairs
  // (half a second of voice). Speech: at most 0.27 over any second of the tuning sets and
  // their noisy copies (0.19 over any 2 s); synthesised chords 0.43 over a whole file, a melody
  // 0.95, a steady tone 1.
  static constexpr float kMostSamePitch = 0.4f;
  static constexpr float kSamePeriod = 0.2f;
  static constexpr int kLeastPitchPairs = 25;

  // A new utterance: nothing heard yet.
  void reset();
  // The utterance's next samples.
  void hear(const std::int16_t* samples, std::size_t count);
  // Whether a voice has been heard since reset().
  bool heard() const { return heard_; }
  // Whether the pitch heard since reset() holds still: music or a tone, not a voice.
  bool steadyPitch() const;

 private:
  static constexpr std::size_t kShortestPeriod = kSampleRate / kHighestPitch;
  static constexpr std::size_t kLongestPeriod = kSampleRate / kLowestPitch;

  // The block's period in samples, or 0 when it is not voiced.
  float blockPeriod() const;

  // The longest period's worth of samples before the block, then the block as it fills.
  std::array<float, kLongestPeriod + kBlockSamples> window_{};
  std::size_t filled_ = 0;  // samples of the block in window_
  int voicedInARow_ = 0;
  bool heard_ = false;
  float lastPeriod_ = 0;    // of the block before, 0 when it was not voiced
  int pitchPairs_ = 0;      // consecutive voiced blocks
  int samePitchPairs_ = 0;  // of which with the same period
};

}  // namespace earshot::speech
