// How a Whisper model is decoded, from its generation_config.json checked against its
// vocabulary and its decoder's shape: the special tokens (they differ by one between the
// multilingual and the English-only models), the languages, the tokens never to write and
// those not to start with, and the alignment heads. Read once per model; immutable after, so
// any thread may use it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/whisper/tokenizer.h"

namespace earshot::whisper {

// What the decoder's weights say of it (config.json).
struct DecoderShape {
  int vocabulary = 0;  // logits per step
  int layers = 0;
  int heads = 0;
  int positions = 0;  // the longest token sequence
};

struct GenerationRules {
  int endOfText = 0;
  int startOfTranscript = 0;
  int transcribe = 0;
  int startOfPrevious = 0;  // starts a prompt
  int noSpeech = 0;
  int noTimestamps = 0;
  bool multilingual = false;
  std::map<std::string, int> languages;  // ISO code ("en") → its token; empty when English-only
  // Never sampled: the model's list, every special token but end-of-text, and logits past
  // the vocabulary. Sorted.
  std::vector<int> suppress;
  // Not sampled first: a blank and end-of-text, in the models' files.
  std::vector<int> beginSuppress;
  std::vector<std::pair<int, int>> alignmentHeads;  // (layer, head) of the decoder
  int maxLength = 0;                                // tokens in a sequence, start included
  int vocabulary = 0;                               // logits per step

  // Nothing, with a line for the user in `error`, when the file is missing, lacks a rule, or
  // contradicts the vocabulary or the shape.
  static std::optional<GenerationRules> load(const std::filesystem::path& folder,
                                             const Tokenizer& tokenizer, const DecoderShape& shape,
                                             std::string& error);
  static std::optional<GenerationRules> parse(std::string_view generationConfigJson,
                                              const Tokenizer& tokenizer, const DecoderShape& shape,
                                              std::string& error);
};

// The bytes of a model folder's generation_config.json; nothing, with a line for the user in
// `error`, when it is missing or too large. GenerationRules::parse() reads them.
std::optional<std::string> readGenerationConfig(const std::filesystem::path& folder,
                                                std::string& error);

// The ISO codes ("fr") of the languages a model hears, from its generation_config.json alone,
// which is cheap to know before the model loads: its lang_to_id, when it is multilingual; none
// for an English-only model. GenerationRules::parse() checks them against the vocabulary.
// Nothing, with `error` set, when the file is not a JSON object.
std::optional<std::set<std::string>> languagesOf(std::string_view generationConfigJson,
                                                 std::string& error);

}  // namespace earshot::whisper
