// The text decoder of a Whisper model, run over one encoded window of audio: tokens are fed
// one step (or one prompt) at a time and the logits of the next token come back. The search
// owns its decoders; each keeps its own key/value cache. Not thread-safe: one thread at a time.
#pragma once

#include <memory>
#include <span>
#include <vector>

namespace earshot::whisper {

class TokenDecoder {
 public:
  virtual ~TokenDecoder() = default;
  // Feeds `tokens` after those fed so far and writes the logits of the token that follows the
  // last of them into `logits` (resized to the vocabulary's size). Tokens that would run past
  // the model's text positions, or one outside the vocabulary, are not fed: `logits` comes
  // back empty.
  virtual void feed(std::span<const int> tokens, std::vector<float>& logits) = 0;
  // How many tokens have been fed.
  virtual int length() const = 0;
  // Forgets every token after the first `length`, as if only those had been fed.
  virtual void truncate(int length) = 0;
  // An independent copy, cache included (for beams and fallbacks).
  virtual std::unique_ptr<TokenDecoder> clone() const = 0;
  // The cross-attention weights of the model's alignment heads for every token fed so far:
  // one matrix per head, row-major [token][audio frame], where the audio frames are the
  // encoder's (20 ms each) of the window that was encoded.
  virtual std::vector<std::vector<float>> alignmentAttention() const = 0;
  // The encoder frames of the window: the columns of each alignment matrix.
  virtual int audioFrames() const = 0;
};

}  // namespace earshot::whisper
