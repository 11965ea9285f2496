/*
 * Runs new tokens through the decoder layers and gives the logits for the token that follows.
 * Feeding is incremental: the self-attention keys and values of earlier tokens stay cached, so a
 * call computes just the rows of its own tokens. Caches, alignment rows and length_ grow together
 * in feed and are cut together in truncate, so a caller can back up and feed another continuation,
 * or clone the decoder to branch.
 */
#include "engines/whisper/window_decoder.h"

#include <algorithm>

#include "engines/whisper/whisper_model.h"
#include "kernels/attention.h"
#include "kernels/vector_ops.h"

namespace earshot::whisper {

// The model is held by reference and must outlive the decoder. alignment_ is sized from the member
// because the parameter has been moved from by then, which relies on alignmentHeads_ being
// declared first.
WindowDecoder::WindowDecoder(const WhisperModel& model, std::shared_ptr<const EncodedWindow> window,
                             std::vector<std::pair<int, int>> alignmentHeads)
    : model_(model),
      window_(std::move(window)),
      alignmentHeads_(std::move(alignmentHeads)),
      keysValues_(model.config().decoderLayers),
      alignment_(alignmentHeads_.size()) {}

int WindowDecoder::audioFrames() const {
  return window_->frames;
}

void WindowDecoder::feed(std::span<const int> tokens, std::vector<float>& logits) {
  const WhisperConfig& c = model_.config();
  const int d = c.width, n = static_cast<int>(tokens.size()), frames = window_->frames;
  logits.clear();
  // Refusals, here and for a bad token below, come before any state changes and leave logits
  // empty. With 10 text positions and 8 tokens held, two more fit and three are refused.
  if (n == 0 || length_ + n > c.textPositions) return;
  for (int token : tokens)
    if (token < 0 || token >= c.vocabulary) return;

  std::vector<float> x(static_cast<size_t>(n) * d);
  for (int t = 0; t < n; ++t) {
    float* row = x.data() + static_cast<size_t>(t) * d;
    model_.tokenEmbedding().row(tokens[t], row);
    kernels::addInto(row, model_.textPositions().data() + static_cast<size_t>(length_ + t) * d, d);
  }

  const int total = length_ + n;
  std::vector<float> normed(x.size()), attended(x.size()), added(x.size());
  // Shared by the self-attention projection, the cross query and the feed-forward hidden rows, so
  // it takes the widest.
  std::vector<float> projected(static_cast<size_t>(n) * std::max(3 * d, c.decoderFeedForward));
  std::vector<float> probabilities;
  const auto& layers = model_.decoderLayers();
  for (int l = 0; l < c.decoderLayers; ++l) {
    const WhisperModel::DecoderLayer& layer = layers[l];
    // Self-attention over the tokens so far, these included: their keys and values join the
    // layer's cache.
    kernels::layerNorm(x.data(), n, d, layer.selfNorm.gain.data(), layer.selfNorm.bias.data(),
                       normed.data());
    layer.selfQueryKeyValue.apply(normed.data(), n, projected.data());
    std::vector<float>& cache = keysValues_[l];
    cache.resize(static_cast<size_t>(total) * 2 * d);
    // A projected row is query, key, value; skipping its first d floats leaves the pair the cache
    // keeps.
    for (int t = 0; t < n; ++t)
      std::copy_n(projected.data() + static_cast<size_t>(t) * 3 * d + d, 2 * d,
                  cache.data() + static_cast<size_t>(length_ + t) * 2 * d);
    kernels::AttentionShape self{n, total, c.decoderHeads, d, length_, 3 * d, 2 * d};
    kernels::attention(self, projected.data(), cache.data(), cache.data() + d, attended.data());
    layer.selfOut.apply(attended.data(), n, added.data());
    kernels::addInto(x.data(), added.data(), static_cast<long>(x.size()));

    // Cross-attention over the encoded window.
    kernels::layerNorm(x.data(), n, d, layer.crossNorm.gain.data(), layer.crossNorm.bias.data(),
                       normed.data());
    layer.crossQuery.apply(normed.data(), n, projected.data());
    const std::vector<float>& window = window_->crossKeysValues[l];
    bool aligning = std::any_of(alignmentHeads_.begin(), alignmentHeads_.end(),
                                [&](auto pair) { return pair.first == l; });
    kernels::AttentionShape cross{n, frames, c.decoderHeads, d, -1, d, 2 * d};
    kernels::attention(cross, projected.data(), window.data(), window.data() + d, attended.data(),
                       aligning ? &probabilities : nullptr);
    for (size_t i = 0; aligning && i < alignmentHeads_.size(); ++i) {
      auto [headLayer, head] = alignmentHeads_[i];
      if (headLayer != l) continue;
      // Weights lie as [heads][n][frames]: with n = 2 and 100 frames, head 3 starts at 600.
      const float* rows = probabilities.data() + static_cast<size_t>(head) * n * frames;
      alignment_[i].insert(alignment_[i].end(), rows, rows + static_cast<size_t>(n) * frames);
    }
    layer.crossOut.apply(attended.data(), n, added.data());
    kernels::addInto(x.data(), added.data(), static_cast<long>(x.size()));

    layer.feedForward.apply(x.data(), n, normed.data(), projected.data(), added.data());
  }
  // Moved after the last layer, since each layer uses the old length as its write offset.
  length_ = total;

  // The logits of the last token only: the next token's.
  const float* last = x.data() + static_cast<size_t>(n - 1) * d;
  kernels::layerNorm(last, 1, d, model_.decoderNorm().gain.data(), model_.decoderNorm().bias.data(),
                     normed.data());
  logits.resize(c.vocabulary);
  model_.outputProjection().apply(normed.data(), 1, logits.data());
}

// Rows lie in token order, so cutting the tails forgets the latest tokens. A length at or above
// the current one changes nothing.
void WindowDecoder::truncate(int length) {
  if (length < 0 || length >= length_) return;
  const size_t d = model_.config().width;
  for (auto& cache : keysValues_) cache.resize(length * 2 * d);
  for (auto& rows : alignment_) rows.resize(static_cast<size_t>(length) * window_->frames);
  length_ = length;
}

// The copy has its own caches and alignment rows but shares the window, so the two can be fed
// differently.
std::unique_ptr<TokenDecoder> WindowDecoder::clone() const {
  return std::make_unique<WindowDecoder>(*this);
}

}  // namespace earshot::whisper
