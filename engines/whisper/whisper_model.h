// A Whisper network loaded from a model folder (config.json, model.safetensors), its weights
// quantized to int8 at load: the encoder over a window of mel frames, and decoders over an
// encoded window. Read-only after load: one model may serve any number of threads, each with
// its own decoders.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engines/whisper/token_decoder.h"
#include "engines/whisper/whisper_config.h"
#include "kernels/quantized_linear.h"

namespace earshot::whisper {

// One window of audio through the encoder, with each decoder layer's cross-attention keys and
// values over it. Immutable; shared by the decoders of the window.
struct EncodedWindow {
  int frames = 0;             // encoder frames, 20 ms each: half the mel frames
  std::vector<float> states;  // [frames][width], after the final layer norm
  std::vector<std::vector<float>> crossKeysValues;  // per decoder layer, [frames][key | value]
};

class WhisperModel {
 public:
  // Null with `error` set when the folder's files are missing, unreadable, truncated, of
  // another architecture or of the wrong shapes.
  static std::unique_ptr<WhisperModel> load(const std::string& folder, std::string* error);

  const WhisperConfig& config() const { return config_; }
  // The longest window in mel frames (30 s: 3000).
  int maxMelFrames() const { return 2 * config_.audioPositions; }

  // `mel` is [mel bins][frames] row-major; `frames` even, 2 ≤ frames ≤ maxMelFrames(). Null
  // when `frames` is outside that.
  std::shared_ptr<const EncodedWindow> encode(const float* mel, int frames) const;

  // A decoder over `window` that keeps the cross-attention of `alignmentHeads` ((layer, head)
  // pairs; those out of range are left out). Null when `window` is null or another model's.
  std::unique_ptr<TokenDecoder> startDecoding(
      std::shared_ptr<const EncodedWindow> window,
      const std::vector<std::pair<int, int>>& alignmentHeads) const;

  // The bytes of the loaded weights.
  long weightBytes() const;

  struct Norm {
    std::vector<float> gain, bias;
  };
  // The sublayer that ends every layer: layer norm, fc1, GELU, fc2, added to its input.
  struct FeedForward {
    Norm norm;
    kernels::QuantizedLinear in, out;  // [hidden][width], [width][hidden]

    // Adds the sublayer's output to `x`, [rows][width]; `normed` and `added` hold
    // rows · width values, `hidden` rows · hidden.
    void apply(float* x, int rows, float* normed, float* hidden, float* added) const;
    long bytes() const { return in.bytes() + out.bytes(); }
  };
  struct EncoderLayer {
    Norm attentionNorm;
    kernels::QuantizedLinear queryKeyValue;  // [3·width][width]
    kernels::QuantizedLinear attentionOut;
    FeedForward feedForward;
  };
  struct DecoderLayer {
    Norm selfNorm;
    kernels::QuantizedLinear selfQueryKeyValue;  // [3·width][width]
    kernels::QuantizedLinear selfOut;
    Norm crossNorm;
    kernels::QuantizedLinear crossQuery;
    kernels::QuantizedLinear crossKeyValue;  // [2·width][width], over the encoded window
    kernels::QuantizedLinear crossOut;
    FeedForward feedForward;
  };

  // The weights, for the decoder.
  const std::vector<DecoderLayer>& decoderLayers() const { return decoderLayers_; }
  const Norm& decoderNorm() const { return decoderNorm_; }
  const kernels::QuantizedLinear& tokenEmbedding() const { return tokenEmbedding_; }
  const std::vector<float>& textPositions() const { return textPositions_; }
  // The output projection: the token embedding unless the model has its own.
  const kernels::QuantizedLinear& outputProjection() const {
    return separateOutput_ ? outputProjection_ : tokenEmbedding_;
  }

 private:
  WhisperModel() = default;
  class Loader;
  // The convolutions and positions over `frames` mel frames: [frames / 2][width].
  std::vector<float> embedAudio(const float* mel, int frames) const;
  // The encoder's layers over `x`, [n][width], in place.
  void runEncoderLayers(std::vector<float>& x, int n) const;

  WhisperConfig config_;
  kernels::QuantizedLinear conv1_, conv2_;  // as [width][channels · 3] over unfolded frames
  std::vector<float> audioPositions_;       // [audio positions][width]
  std::vector<EncoderLayer> encoderLayers_;
  Norm encoderNorm_;
  kernels::QuantizedLinear tokenEmbedding_;
  std::vector<float> textPositions_;  // [text positions][width]
  std::vector<DecoderLayer> decoderLayers_;
  Norm decoderNorm_;
  bool separateOutput_ = false;
  kernels::QuantizedLinear outputProjection_;
};

}  // namespace earshot::whisper
