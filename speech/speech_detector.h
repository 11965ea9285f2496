// Finds the stretches of speech in a stream of audio by their level against the noise floor,
// whatever the engine: a stretch starts once most of the last 0.1 s stood well above the floor
// and ends after half a second that did not. The floor is the quietest frame of the last two
// seconds: speech always dips between its syllables, while steady noise, a hum or a tone
// becomes its own floor. Speech in loud steady noise hardly raises the frame's level, but it
// raises some of the bands of its spectrum far above their own floors and others not, where a
// noise that grows or fades raises them all alike. An engine without a detector of its own
// owns one, resets it for each run and calls it on the decoding thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "speech/sample_rate.h"
#include "speech/speech_bands.h"

namespace earshot::speech {

class SpeechDetector {
 public:
  // 10 ms frames, each judged on its own.
  static constexpr std::size_t kFrameSamples = kSampleRate / 100;
  // A frame is loud when it stands this far above the noise floor...
  static constexpr float kAboveFloorDb = 9;
  // ...or when its bands stand above their floors by this much more, on average, than the band
  // that stands least above its own (the noise floor's shape changed, not only its level)...
  static constexpr float kBandsAboveShapeDb = 4;
  // ...and above this level (dB of full scale): quieter audio is silence however still the
  // floor below it.
  static constexpr float kQuietestDb = -65;
  // Speech starts when this many of the last kStartWindow frames were loud.
  static constexpr int kStartFrames = 8;
  static constexpr int kStartWindow = 10;
  // Speech ends after this many frames in a row that were not loud (0.5 s).
  static constexpr int kEndFrames = 50;
  // The floor is the quietest of this many frames (2 s), the whole frame's and each band's.
  static constexpr int kFloorFrames = 200;
  // A band's energy is the frame's averaged with the band's energy before it, in this
  // proportion: noise in a narrow band flickers from one 10 ms frame to the next, speech not.
  static constexpr float kBandSmoothing = 0.5f;

  // Nothing heard yet: positions count from here.
  void reset();
  // The next samples of the stream.
  void hear(const std::int16_t* samples, std::size_t count);
  // The audio heard next goes on with speech heard before (the audio before a cut in speech,
  // heard again): speech is going on, and the quiet heard since is forgotten.
  void speechGoesOn();
  bool inSpeech() const { return inSpeech_; }
  // Samples heard since reset().
  std::size_t position() const { return position_; }
  // Where the stretch going on, or the last one, began: its first loud frame, in samples since
  // reset().
  std::size_t stretchStart() const { return stretchStart_; }
  // Where the last stretch ended: after its last loud frame, before the quiet that ended it.
  std::size_t stretchEnd() const { return stretchEnd_; }

 private:
  void judgeFrame();
  // Files the frame's smoothed band levels as the newest of bandLevels_.
  void hearBands();
  // Whether the frame's bands stand above their floors unevenly enough to be speech.
  bool bandsAboveShape();

  float frame_[kFrameSamples] = {};  // pre-emphasised
  float rawFrame_[kFrameSamples] = {};
  std::size_t filled_ = 0;
  float previousSample_ = 0;
  // The levels of the last kFloorFrames frames, in dB, as a ring.
  float levels_[kFloorFrames] = {};
  int levelsHeard_ = 0;
  SpeechBands bands_;
  // Each band's energy, averaged with the frames before it (kBandSmoothing).
  SpeechBands::Energies smoothedBands_{};
  // The smoothed band levels of the last kFloorFrames frames, in dB, as a ring like levels_.
  float bandLevels_[kFloorFrames][SpeechBands::kBands] = {};
  // One bit per recent frame, the newest lowest: whether it was loud.
  std::uint32_t recentLoud_ = 0;
  int quietInARow_ = 0;
  bool inSpeech_ = false;
  std::size_t position_ = 0;
  std::size_t stretchStart_ = 0;
  std::size_t stretchEnd_ = 0;
  std::size_t lastLoudEnd_ = 0;
};

}  // namespace earshot::speech
