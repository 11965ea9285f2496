// Word times from the cross-attention of a decoder's alignment heads, as Whisper's own timing
// does it: each head's weights over the audio standardised per audio frame across the tokens,
// median-filtered along time (width 7), averaged over the heads, then a path of dynamic time
// warping from the first token and frame to the last; a token begins where the path first
// reaches the position that predicts it. Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engines/whisper/tokenizer.h"

namespace earshot::whisper {

// The cells (row, column) of the cheapest path through `cost` ([rows][columns], row-major)
// from (0, 0) to (rows − 1, columns − 1) by steps down, right or diagonally down-right; of
// equal costs the diagonal step wins, then the right one.
std::vector<std::pair<int, int>> warpPath(std::span<const float> cost, int rows, int columns);

// The alignment of decoded positions to audio frames. `heads` holds one [positions][frames]
// matrix per head, row-major; the weights are taken over the first `speechFrames` frames,
// standardised over the positions [normalizedFrom, positions) (the start sequence, the text
// and end-of-text), and aligned for the `alignedCount` positions from `alignedFrom` (the
// position before the first text token up to the last text token). Gives the first frame of
// each aligned position; empty when the matrices do not have that shape.
std::vector<int> alignPositions(const std::vector<std::vector<float>>& heads, int positions,
                                int frames, int speechFrames, int normalizedFrom, int alignedFrom,
                                int alignedCount);

struct Word {
  std::string text;
  int startMs = 0;
  int endMs = 0;
  float confidence = 0;  // the mean probability of its tokens
};

// The words of text tokens: a token whose bytes begin with a space begins a word. Token i
// begins at frame `tokenFrames[i]` and the last ends at `tokenFrames[tokens.size()]`; frames
// are the encoder's, `msPerFrame` each.
std::vector<Word> groupWords(const Tokenizer& tokenizer, std::span<const int> tokens,
                             std::span<const float> probabilities, std::span<const int> tokenFrames,
                             int msPerFrame);

}  // namespace earshot::whisper
