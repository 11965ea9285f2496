// The audio that earshot's speech rules hear and its engine decodes: 16-bit mono samples at
// one rate, taken in blocks of 20 ms. Constants only.
#pragma once

#include <cstddef>

namespace earshot::speech {

// Samples per second.
inline constexpr int kSampleRate = 16000;
// 20 ms: the engine is fed blocks of this size (its cepstral mean moves at the end of each) and
// the voice test tests each on its own.
inline constexpr std::size_t kBlockSamples = kSampleRate / 50;

}  // namespace earshot::speech
