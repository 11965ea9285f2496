// The search for the text of one encoded window over its TokenDecoder: the start sequence
// (with an optional prompt), greedy or beam decoding under the model's suppress rules, a bound
// on tokens per second of audio, the no-speech probability, average log-probability and
// compression-ratio checks with temperature fallback, and word times from the alignment
// heads. A pure function of its inputs (sampling is seeded); the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engines/whisper/generation_rules.h"
#include "engines/whisper/token_decoder.h"
#include "engines/whisper/tokenizer.h"
#include "engines/whisper/word_timing.h"

namespace earshot::whisper {

struct SearchOptions {
  // An ISO 639-1 code of the model's languages, or "auto" for the model's own guess.
  // English-only models ignore it.
  std::string language = "en";
  // Text tokens shown to the model before the start (only the last 223 are kept).
  std::vector<int> prompt;
  // The audio the window holds, from its start: bounds the tokens and the word times.
  double audioSeconds = 30;
  int beamSize = 1;  // 1: greedy; at most 16
  // At most this many text tokens per second of audio, and never fewer than minTokens.
  double tokensPerSecond = 12;
  int minTokens = 24;
  bool wordTimes = false;
  // Whether a loop or an unlikely text is decoded again at the higher temperatures.
  bool fallback = true;
  std::uint64_t seed = 0;  // of the sampling at the fallback temperatures
};

struct Transcript {
  std::string text;  // trimmed
  std::vector<int> tokens;
  std::vector<float> tokenProbabilities;
  std::vector<Word> words;  // when asked for
  std::string language;     // the ISO code decoded in ("en" for English-only models)
  float avgLogProb = 0;     // over the tokens and end-of-text / (tokens + 1)
  float noSpeechProb = 0;
  float compressionRatio = 0;  // UTF-8 bytes / zlib-compressed bytes
  // Of the attempt kept: the first that is neither unlikely nor a loop, else the likeliest
  // one that is not a loop, else the last.
  float temperature = 0;
  // The no-speech probability and the average log-probability say silence: text, tokens and
  // words are empty.
  bool silent = false;
  // Every temperature gave a loop: a compression ratio above the limit, or the token bound
  // reached without end-of-text.
  bool looping = false;
  std::vector<std::string> alternatives;  // the beam's other finished texts, best first
};

// `decoder` holds the encoded window; whatever was fed to it before is dropped. Nothing,
// with the reason in `error`, when the options or the decoder's logits do not fit the
// model's rules.
std::optional<Transcript> search(TokenDecoder& decoder, const Tokenizer& tokenizer,
                                 const GenerationRules& rules, const SearchOptions& options,
                                 std::string& error);

// UTF-8 bytes over zlib-compressed bytes.
float compressionRatio(const std::string& text);

}  // namespace earshot::whisper
