/*
 * Keeps the sum, the count and the mean consistent with each other.
 */
#include "engines/pocketsphinx/cepstral_mean.h"

#include <algorithm>

namespace earshot::pocketsphinx {
namespace {

// Rebuilds the sum from the mean, so that the mean counts as exactly this many frames.
void weigh(MeanState state, int frames) {
  for (int i = 0; i < state.size; ++i) state.sum[i] = state.mean[i] * static_cast<float>(frames);
  *state.frames = frames;
}

}  // namespace

void CepstralMean::start(MeanState state) {
  std::copy_n(kTypicalSpeech, std::min(state.size, kSize), state.mean);
  weigh(state, kPriorFrames);
}

CepstralMean::Sums CepstralMean::sums(MeanState state) {
  Sums sums{};
  std::copy_n(state.sum, std::min(state.size, kSize), sums.sum.begin());
  sums.frames = *state.frames;
  return sums;
}

void CepstralMean::update(MeanState state, const Sums& before) {
  std::int32_t added = *state.frames - before.frames;
  // The block is judged by its average: ten added frames are dropped together when their first
  // coefficients total less than 80.
  if (added > 0 && state.size <= kSize &&
      state.sum[0] - before.sum[0] < kSilentFrame * static_cast<float>(added)) {
    std::copy_n(before.sum.begin(), std::min(state.size, kSize), state.sum);
    *state.frames = before.frames;
  }
  if (*state.frames <= 0) return;
  auto count = static_cast<float>(*state.frames);
  for (int i = 0; i < state.size; ++i) state.mean[i] = state.sum[i] / count;
  // At 310 frames the sum is scaled back to 300, leaving the mean unchanged.
  if (*state.frames > kWindowFrames) weigh(state, kWindowFrames);
}

}  // namespace earshot::pocketsphinx
