// Prints the greedy tokens that earshot's Whisper network and search give each 16 kHz mono WAV
// file over the model's whole 30 s window, as the reference decodes it (no fallback, no
// timestamps), one JSON line a file, for the bench's check against the reference's tokens.
//
//   greedy_tokens MODEL_FOLDER FILE.wav...
#include <cstdio>
#include <string>
#include <vector>

#include "engines/whisper/generation_rules.h"
#include "engines/whisper/log_mel.h"
#include "engines/whisper/search.h"
#include "engines/whisper/tokenizer.h"
#include "engines/whisper/whisper_model.h"
#include "tests/speech_audio.h"

using namespace earshot::whisper;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: greedy_tokens MODEL_FOLDER FILE.wav...\n");
    return 64;
  }
  std::string folder = argv[1], error;
  std::optional<Tokenizer> tokenizer = Tokenizer::load(folder, error);
  std::optional<LogMel> logMel = tokenizer ? LogMel::load(folder, error) : std::nullopt;
  std::unique_ptr<WhisperModel> model = logMel ? WhisperModel::load(folder, &error) : nullptr;
  std::optional<GenerationRules> rules;
  if (model) {
    const WhisperConfig& c = model->config();
    rules = GenerationRules::load(folder, *tokenizer,
                                  {c.vocabulary, c.decoderLayers, c.decoderHeads, c.textPositions},
                                  error);
  }
  if (!rules) {
    std::fprintf(stderr, "greedy_tokens: %s\n", error.c_str());
    return 1;
  }
  std::vector<float> features;
  for (int i = 2; i < argc; ++i) {
    std::vector<std::int16_t> samples = earshot::testing::readWav(argv[i]);
    std::vector<float> audio(samples.begin(), samples.end());
    for (float& sample : audio) sample /= 32768.0f;
    logMel->compute(audio, logMel->maxFrames(), features);
    std::unique_ptr<TokenDecoder> decoder = model->startDecoding(
        model->encode(features.data(), logMel->maxFrames()), rules->alignmentHeads);
    SearchOptions options{.audioSeconds = 30, .fallback = false};
    std::optional<Transcript> transcript = search(*decoder, *tokenizer, *rules, options, error);
    std::string name = argv[i];
    name = name.substr(name.rfind('/') + 1);
    std::printf("{\"file\":\"%s\",\"tokens\":[", name.c_str());
    if (transcript) {
      for (std::size_t t = 0; t < transcript->tokens.size(); ++t)
        std::printf("%s%d", t ? "," : "", transcript->tokens[t]);
    }
    std::printf("]}\n");
  }
  return 0;
}
