// The TokenDecoder of a WhisperModel over one encoded window: each decoder layer's keys and
// values of the tokens fed so far, and the alignment heads' cross-attention rows. Made by
// WhisperModel::startDecoding; shares the model and the window, read-only; one thread.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engines/whisper/token_decoder.h"

namespace earshot::whisper {

class WhisperModel;
struct EncodedWindow;

class WindowDecoder : public TokenDecoder {
 public:
  WindowDecoder(const WhisperModel& model, std::shared_ptr<const EncodedWindow> window,
                std::vector<std::pair<int, int>> alignmentHeads);

  void feed(std::span<const int> tokens, std::vector<float>& logits) override;
  int length() const override { return length_; }
  void truncate(int length) override;
  std::unique_ptr<TokenDecoder> clone() const override;
  std::vector<std::vector<float>> alignmentAttention() const override { return alignment_; }
  int audioFrames() const override;

 private:
  const WhisperModel& model_;
  std::shared_ptr<const EncodedWindow> window_;
  std::vector<std::pair<int, int>> alignmentHeads_;
  int length_ = 0;
  std::vector<std::vector<float>> keysValues_;  // per layer, [length][key | value]
  std::vector<std::vector<float>> alignment_;   // per alignment head, [length][audio frames]
};

}  // namespace earshot::whisper
