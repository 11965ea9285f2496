/*
 * Sets how fast the mean adapts by rescaling sum and frame count together, which leaves the mean
 * itself unchanged: the smaller the count, the more new frames move it.
 */
#include "platform/pocketsphinx/cepstral_mean.h"

#include <algorithm>

namespace earshot::speech {
namespace {

void weigh(MeanState state, int frames) {
  for (int i = 0; i < state.size; ++i) state.sum[i] = state.mean[i] * static_cast<float>(frames);
  *state.frames = frames;
}

}  // namespace

void CepstralMean::start(MeanState state) {
  std::copy_n(kTypicalSpeech, std::min(state.size, kSize), state.mean);
  weigh(state, kPriorFrames);
}

void CepstralMean::beginUtterance(MeanState state) {
  weigh(state, kPriorFrames);
}

void CepstralMean::update(MeanState state) {
  if (*state.frames <= 0) return;
  auto count = static_cast<float>(*state.frames);
  for (int i = 0; i < state.size; ++i) state.mean[i] = state.sum[i] / count;
  // Caps the weight of past frames, so that later speech can still shift the mean.
  if (*state.frames > kWindowFrames) weigh(state, kWindowFrames);
}

}  // namespace earshot::speech
