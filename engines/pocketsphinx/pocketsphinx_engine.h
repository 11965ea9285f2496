// The PocketSphinx engine as the utterance rules drive it: the decoder with its contextual
// vocabulary, its words placed in the stretch's audio and its noise rule. The decoding thread
// owns it; only that thread calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engines/pocketsphinx/decoder.h"
#include "engines/pocketsphinx/vocabulary.h"
#include "recognition/engine.h"

namespace earshot::pocketsphinx {

class PocketSphinxEngine final : public speech::Engine {
 public:
  explicit PocketSphinxEngine(std::unique_ptr<Decoder> decoder);

  // The engine on the model the package installs; null when it does not load.
  static std::unique_ptr<PocketSphinxEngine> load();

  bool finishLoading(std::string& failure) override;
  void startRun(bool partials, const std::string& language) override;
  bool addPhrases(const std::vector<speech::ContextPhrase>& phrases) override;
  bool startStretch() override;
  bool hear(const std::int16_t* samples, std::size_t count) override;
  bool endStretch() override;
  bool inSpeech() override;
  std::size_t speechTailSamples() const override;
  std::size_t leadInSamples() const override;
  // The hypothesis follows the audio, partials or not.
  std::size_t undecodedSpeechSamples() const override { return 0; }
  std::vector<std::string> hypothesis() override;
  std::vector<speech::EngineWord> words(bool withProbabilities) override;
  bool isNoise(std::size_t wordCount) override;
  std::vector<std::string> alternatives() override;

 private:
  // Where in the stretch's audio, in samples, the search frame `frame` came from.
  std::size_t sampleOfFrame(int frame) const;

  const std::unique_ptr<Decoder> decoder_;
  Vocabulary vocabulary_;
  // Samples of the stretch heard so far.
  std::size_t heard_ = 0;
  // The frames searched after a block and the samples heard then, whenever the count grew.
  // The frames that a block releases are the latest ones of the audio so far.
  std::vector<std::pair<int, std::size_t>> searched_;
};

}  // namespace earshot::pocketsphinx
