/*
 * Builds a Whisper network from a folder's configuration and weights, and turns a mel spectrogram
 * into what decoding needs. Loading comes first: it fills the layers through a small reader that
 * remembers a failure, and the methods after it leave them unchanged. A window then passes through
 * two convolutions, which halve its frames, then the encoder layers and a last norm. From those
 * states each decoder layer's cross-attention keys and values are made, and the finished window is
 * shared with the decoder that writes tokens from it. Rows are frames and columns are channels
 * throughout, except in the mel input, which is laid out the other way.
 */
#include "engines/whisper/whisper_model.h"

#include <algorithm>

#include "engines/whisper/safetensors.h"
#include "engines/whisper/window_decoder.h"
#include "kernels/attention.h"
#include "kernels/vector_ops.h"

namespace earshot::whisper {

using kernels::QuantizedLinear;

// Reads and quantizes the tensors one by one; the first failure stops it with its error.
class WhisperModel::Loader {
 public:
  Loader(SafetensorsFile& file, std::string* error) : file_(file), error_(error) {}

  bool failed() const { return failed_; }

  // Empty once any read has failed, whatever the shape asked for, so a caller that goes on to use
  // the data must look at failed() first.
  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) {
    std::vector<float> values;
    read(name, shape, [&](const float* data) { values.assign(data, data + count(shape)); });
    return values;
  }

  Norm norm(const std::string& prefix, int width) {
    return {floats(prefix + ".weight", {width}), floats(prefix + ".bias", {width})};
  }

  // weights [outputs][inputs · kernel], without a kernel for a plain linear layer; read and
  // quantized a block of rows at a time.
  QuantizedLinear linear(const std::string& prefix, int outputs, int inputs, int kernel = 0,
                         bool biased = true) {
    // With 80 mel bins and a kernel of 3 the file's shape is [outputs, 80, 3], and a row of the
    // layer is those 240 weights in the file's order: channel c, kernel step j at c·3 + j.
    // embedAudio() unfolds its frames to match.
    std::vector<int64_t> shape = {outputs, inputs};
    if (kernel) shape.push_back(kernel);
    std::vector<float> bias = biased ? floats(prefix + ".bias", {outputs}) : std::vector<float>();
    if (failed_) return {};
    // The constructor asking for rows can't be stopped from here. After a failed block the later
    // calls leave `out` as it is, and the check below throws the half-filled layer away.
    auto rows = [&](int first, int count, float* out) {
      if (!failed_ && !file_.readRows(prefix + ".weight", shape, first, count, out, error_))
        failed_ = true;
    };
    QuantizedLinear layer(rows, outputs, inputs * std::max(kernel, 1),
                          biased ? bias.data() : nullptr);
    if (failed_) return {};
    return layer;
  }

  // A layer's final_layer_norm, fc1 ([hidden][width]) and fc2.
  FeedForward feedForward(const std::string& prefix, int hidden, int width) {
    FeedForward sublayer;
    sublayer.norm = norm(prefix + ".final_layer_norm", width);
    sublayer.in = linear(prefix + ".fc1", hidden, width);
    sublayer.out = linear(prefix + ".fc2", width, hidden);
    return sublayer;
  }

  // The projections of `names` stacked into one layer; the key projection has no bias.
  QuantizedLinear stacked(const std::string& prefix, const std::vector<std::string>& names,
                          int width) {
    // The layer's output row is the names' outputs side by side, each `width` wide, so the order
    // of `names` fixes where attention finds queries, keys and values. The key's missing bias is
    // filled with zeros because the stacked layer has one bias array for its whole row. Unlike
    // linear(), this holds the float weights of the whole stack at once: three projections of
    // width 512 take 3 MB until they are quantized.
    std::vector<float> weights, bias;
    for (const std::string& name : names) {
      auto w = floats(prefix + "." + name + ".weight", {width, width});
      weights.insert(weights.end(), w.begin(), w.end());
      auto b = name == "k_proj" ? std::vector<float>(width, 0.0f)
                                : floats(prefix + "." + name + ".bias", {width});
      bias.insert(bias.end(), b.begin(), b.end());
    }
    // A failed read adds no rows, so `weights` would be shorter than the size given to the layer.
    if (failed_) return {};
    return QuantizedLinear(weights.data(), static_cast<int>(names.size()) * width, width,
                           bias.data());
  }

 private:
  void read(const std::string& name, const std::vector<int64_t>& shape,
            const std::function<void(const float*)>& use) {
    if (!failed_ && !file_.read(name, shape, use, error_)) failed_ = true;
  }
  static size_t count(const std::vector<int64_t>& shape) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    return n;
  }

  // Borrowed, as is the error: both must outlive the loader.
  SafetensorsFile& file_;
  std::string* error_;
  bool failed_ = false;
};

std::unique_ptr<WhisperModel> WhisperModel::load(const std::string& folder, std::string* error) {
  std::unique_ptr<WhisperModel> model(new WhisperModel);
  if (!WhisperConfig::read(folder, &model->config_, error)) return nullptr;
  auto file = SafetensorsFile::open(folder + "/model.safetensors", error);
  if (!file) return nullptr;

  const WhisperConfig& c = model->config_;
  const int d = c.width;
  Loader load(*file, error);
  model->conv1_ = load.linear("model.encoder.conv1", d, c.melBins, 3);
  model->conv2_ = load.linear("model.encoder.conv2", d, d, 3);
  model->audioPositions_ =
      load.floats("model.encoder.embed_positions.weight", {c.audioPositions, d});
  // After a failure each further load call does nothing, so one check at the end of load() is
  // enough; the test in the loop just spares the remaining layers.
  for (int i = 0; i < c.encoderLayers && !load.failed(); ++i) {
    std::string p = "model.encoder.layers." + std::to_string(i);
    EncoderLayer layer;
    layer.attentionNorm = load.norm(p + ".self_attn_layer_norm", d);
    layer.queryKeyValue = load.stacked(p + ".self_attn", {"q_proj", "k_proj", "v_proj"}, d);
    layer.attentionOut = load.linear(p + ".self_attn.out_proj", d, d);
    layer.feedForward = load.feedForward(p, c.encoderFeedForward, d);
    model->encoderLayers_.push_back(std::move(layer));
  }
  model->encoderNorm_ = load.norm("model.encoder.layer_norm", d);

  // One row per token, read as a layer from a state of width d to a score for each token of the
  // vocabulary, without bias.
  model->tokenEmbedding_ = load.linear("model.decoder.embed_tokens", c.vocabulary, d, 0, false);
  model->textPositions_ = load.floats("model.decoder.embed_positions.weight", {c.textPositions, d});
  for (int i = 0; i < c.decoderLayers && !load.failed(); ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i);
    DecoderLayer layer;
    layer.selfNorm = load.norm(p + ".self_attn_layer_norm", d);
    layer.selfQueryKeyValue = load.stacked(p + ".self_attn", {"q_proj", "k_proj", "v_proj"}, d);
    layer.selfOut = load.linear(p + ".self_attn.out_proj", d, d);
    layer.crossNorm = load.norm(p + ".encoder_attn_layer_norm", d);
    layer.crossQuery = load.linear(p + ".encoder_attn.q_proj", d, d);
    layer.crossKeyValue = load.stacked(p + ".encoder_attn", {"k_proj", "v_proj"}, d);
    layer.crossOut = load.linear(p + ".encoder_attn.out_proj", d, d);
    layer.feedForward = load.feedForward(p, c.decoderFeedForward, d);
    model->decoderLayers_.push_back(std::move(layer));
  }
  model->decoderNorm_ = load.norm("model.decoder.layer_norm", d);
  // Whisper files whose output matrix is the token embedding itself leave this tensor out, which
  // is no error.
  if (file->has("proj_out.weight")) {
    model->separateOutput_ = true;
    model->outputProjection_ = load.linear("proj_out", c.vocabulary, d, 0, false);
  }
  if (load.failed()) return nullptr;
  return model;
}

// Adds the sublayer's result to `x` in place. The caller lends the buffers: `normed` and `added`
// need rows · width floats, `hidden` rows · in.outputs().
void WhisperModel::FeedForward::apply(float* x, int rows, float* normed, float* hidden,
                                      float* added) const {
  const int width = in.inputs();
  kernels::layerNorm(x, rows, width, norm.gain.data(), norm.bias.data(), normed);
  in.apply(normed, rows, hidden);
  kernels::gelu(hidden, static_cast<long>(rows) * in.outputs());
  out.apply(hidden, rows, added);
  kernels::addInto(x, added, static_cast<long>(rows) * width);
}

std::vector<float> WhisperModel::embedAudio(const float* mel, int frames) const {
  const int d = config_.width, bins = config_.melBins, n = frames / 2;
  // Each convolution as a product over the frames unfolded by its kernel of 3, padded by 1:
  // column c·3 + j of output frame t holds input channel c at frame t·stride + j − 1.
  std::vector<float> unfolded(static_cast<size_t>(frames) * bins * 3);
  for (int t = 0; t < frames; ++t)
    for (int c = 0; c < bins; ++c)
      for (int j = 0; j < 3; ++j) {
        // The first convolution has stride 1 and keeps the frame count. Frame 0 reads frames −1, 0
        // and 1, the first of them as zeros.
        int from = t + j - 1;
        unfolded[(static_cast<size_t>(t) * bins + c) * 3 + j] =
            from >= 0 && from < frames ? mel[static_cast<size_t>(c) * frames + from] : 0.0f;
      }
  std::vector<float> first(static_cast<size_t>(frames) * d);
  conv1_.apply(unfolded.data(), frames, first.data());
  kernels::gelu(first.data(), static_cast<long>(first.size()));
  // Zeroed because the loop below skips frames outside the window, and what it skips must count as
  // silence in the padding.
  unfolded.assign(static_cast<size_t>(n) * d * 3, 0.0f);
  for (int t = 0; t < n; ++t)
    for (int j = 0; j < 3; ++j) {
      // Stride 2: of 4 frames, output 0 reads −1, 0 and 1, and output 1 reads 1, 2 and 3. `first`
      // is already laid out by frame, so channels are copied from one row.
      int from = 2 * t + j - 1;
      if (from < 0 || from >= frames) continue;
      for (int c = 0; c < d; ++c)
        unfolded[(static_cast<size_t>(t) * d + c) * 3 + j] =
            first[static_cast<size_t>(from) * d + c];
    }
  std::vector<float> x(static_cast<size_t>(n) * d);
  conv2_.apply(unfolded.data(), n, x.data());
  kernels::gelu(x.data(), static_cast<long>(x.size()));
  // Takes the first n rows of the position table, so n must not exceed its rows; encode() checks
  // the frame count before coming here.
  kernels::addInto(x.data(), audioPositions_.data(), static_cast<long>(x.size()));
  return x;
}

void WhisperModel::runEncoderLayers(std::vector<float>& x, int n) const {
  const int d = config_.width;
  std::vector<float> normed(x.size()), attended(x.size()), added(x.size());
  // Serves both halves of a layer in turn, so it has the wider one's size: at width 512 with a
  // feed-forward of 2048, that is 2048 per frame rather than 1536.
  std::vector<float> projected(static_cast<size_t>(n) *
                               std::max(3 * d, config_.encoderFeedForward));
  kernels::AttentionShape shape{n, n, config_.encoderHeads, d, -1, 3 * d, 3 * d};
  for (const EncoderLayer& layer : encoderLayers_) {
    kernels::layerNorm(x.data(), n, d, layer.attentionNorm.gain.data(),
                       layer.attentionNorm.bias.data(), normed.data());
    layer.queryKeyValue.apply(normed.data(), n, projected.data());
    // Each row holds its query at 0, key at d and value at 2d, as stacked() was given the names in
    // load(); hence the steps of 3 · d in `shape`.
    kernels::attention(shape, projected.data(), projected.data() + d, projected.data() + 2 * d,
                       attended.data());
    layer.attentionOut.apply(attended.data(), n, added.data());
    kernels::addInto(x.data(), added.data(), static_cast<long>(x.size()));
    // The attention's buffers are free again once its result is in `x`, so they are lent here as
    // scratch.
    layer.feedForward.apply(x.data(), n, normed.data(), projected.data(), added.data());
  }
}

// The convolutions' and the layers' buffers are gone by the time the cross-attention keys and
// values are made: a 30 s window's would otherwise add 40 MB to the peak.
std::shared_ptr<const EncodedWindow> WhisperModel::encode(const float* mel, int frames) const {
  // The second convolution takes frames in pairs, so an odd count is refused, as is one too long
  // for the model. startDecoding() passes the null on.
  if (frames < 2 || frames % 2 || frames > maxMelFrames()) return nullptr;
  const int d = config_.width, n = frames / 2;
  std::vector<float> x = embedAudio(mel, frames);
  runEncoderLayers(x, n);

  auto window = std::make_shared<EncodedWindow>();
  window->frames = n;
  window->states.resize(x.size());
  kernels::layerNorm(x.data(), n, d, encoderNorm_.gain.data(), encoderNorm_.bias.data(),
                     window->states.data());
  x = {};
  for (const DecoderLayer& layer : decoderLayers_) {
    // These depend on the audio alone, so they are made once per window and not at each token. A
    // row is the key, then the value; 1500 frames at width 512 take about 6 MB per decoder layer.
    std::vector<float> keysValues(static_cast<size_t>(n) * 2 * d);
    layer.crossKeyValue.apply(window->states.data(), n, keysValues.data());
    window->crossKeysValues.push_back(std::move(keysValues));
  }
  return window;
}

std::unique_ptr<TokenDecoder> WhisperModel::startDecoding(
    std::shared_ptr<const EncodedWindow> window,
    const std::vector<std::pair<int, int>>& alignmentHeads) const {
  // Null is tested first, since the other tests look into the window. They refuse one encoded by a
  // model with another number of decoder layers or another width.
  if (!window || window->crossKeysValues.size() != decoderLayers_.size() ||
      window->states.size() != static_cast<size_t>(window->frames) * config_.width)
    return nullptr;
  std::vector<std::pair<int, int>> heads;
  // Heads the model doesn't have are dropped without an error: with 6 layers of 8 heads, {5, 7}
  // stays and {6, 0} goes.
  for (auto [layer, head] : alignmentHeads)
    if (layer >= 0 && layer < config_.decoderLayers && head >= 0 && head < config_.decoderHeads)
      heads.emplace_back(layer, head);
  return std::make_unique<WindowDecoder>(*this, std::move(window), std::move(heads));
}

// Position tables stay as floats, 4 bytes each: 1500 positions of width 512 add about 3 MB. The
// quantized layers report their own size.
long WhisperModel::weightBytes() const {
  long bytes = conv1_.bytes() + conv2_.bytes() + tokenEmbedding_.bytes() +
               4L * static_cast<long>(audioPositions_.size() + textPositions_.size());
  for (const auto& l : encoderLayers_)
    bytes += l.queryKeyValue.bytes() + l.attentionOut.bytes() + l.feedForward.bytes();
  for (const auto& l : decoderLayers_)
    bytes += l.selfQueryKeyValue.bytes() + l.selfOut.bytes() + l.crossQuery.bytes() +
             l.crossKeyValue.bytes() + l.crossOut.bytes() + l.feedForward.bytes();
  // Without an output matrix of its own, the model's token embedding has already been counted
  // above.
  if (separateOutput_) bytes += outputProjection_.bytes();
  return bytes;
}

}  // namespace earshot::whisper
