// Tells a hypothesis made of noise from one made of speech, by what the decoder itself says of
// its words. Steady noise (a fan, hiss, breath) comes out as a word or two stretched far beyond
// any spoken length. Pure function; any thread.
#pragma once

#include <cstddef>
#include <vector>

namespace earshot::pocketsphinx {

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

  // True when nothing was heard or every word is too long to have been spoken.
  static bool isNoise(const std::vector<HeardWord>& words);
};

}  // namespace earshot::pocketsphinx
