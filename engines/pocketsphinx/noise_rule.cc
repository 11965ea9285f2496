/*
 * Judges words by frames per phone; one word of plausible length makes the whole hypothesis
 * speech.
 */
#include "engines/pocketsphinx/noise_rule.h"

#include <algorithm>

namespace earshot::pocketsphinx {

bool NoiseRule::isNoise(const std::vector<HeardWord>& words) {
  return std::all_of(words.begin(), words.end(), [](const HeardWord& word) {
    // Two phones allow 50 frames; 51 is too long.
    return word.phones <= 0 || word.frames > kMaxFramesPerPhone * word.phones;
  });
}

}  // namespace earshot::pocketsphinx
