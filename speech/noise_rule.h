// Tells a hypothesis made of noise from one made of speech, by what the decoder itself says of
// its words. Steady noise (a fan, hiss, breath) comes out as a word or two stretched far beyond
// any spoken length; the edge of a sound after the last word (a click, a breath, the onset of
// what follows) as a word far shorter than any. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace earshot::speech {

struct HeardWord {
  int frames = 0;  // 10 ms each
  int phones = 0;
};

class NoiseRule {
 public:
  // A word this much longer than 0.25 s per phone was not spoken.
  static constexpr int kMaxFramesPerPhone = 25;
  // A hypothesis of more words than this is taken for speech without looking further.
  static constexpr std::size_t kMaxNoiseWords = 2;

  // The last word of an utterance, after others, spans more than this when it was spoken. On
  // the tuning recordings and the synthetic voices, clean and under noise, no utterance's last
  // word spans fewer than 12 frames; the words that finals added after a word cut from the
  // recordings, out of the onset of the next word, span 11 or fewer.
  static constexpr int kMaxFragmentFrames = 11;

  // True when nothing was heard or every word is too long to have been spoken.
  static bool isNoise(const std::vector<HeardWord>& words);
  // True when a word that ends an utterance after others is too short to have been spoken.
  static bool isTrailingFragment(int frames) { return frames <= kMaxFragmentFrames; }
};

}  // namespace earshot::speech
