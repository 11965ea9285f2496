#include "engines/pocketsphinx/pocketsphinx_engine.h"

#include <algorithm>

#include "engines/pocketsphinx/noise_rule.h"
#include "speech/sample_rate.h"

namespace earshot::pocketsphinx {
namespace {

constexpr std::size_t kSamplesPerFrame = speech::kSampleRate / Decoder::kFramesPerSecond;

// The search puts the first 0.1 s of an utterance in silence: a word that begins there loses its
// onset ("meeting" heard as "eating" from its first sample). Some of the word before gives it
// back: over 82 cuts in unbroken speech (three files, caps of 5-20 s), 43 of the uncut run's
// words were lost or changed with 50 ms; 37-58 with 30 to 100 ms, without a trend; 72 with none.
constexpr std::size_t kLeadInSamples = speech::kSampleRate / 20;

}  // namespace

PocketSphinxEngine::PocketSphinxEngine(std::unique_ptr<Decoder> decoder)
    : decoder_(std::move(decoder)), vocabulary_(*decoder_) {}

std::unique_ptr<PocketSphinxEngine> PocketSphinxEngine::load() {
  std::unique_ptr<Decoder> decoder = Decoder::load(installedModel());
  return decoder ? std::make_unique<PocketSphinxEngine>(std::move(decoder)) : nullptr;
}

bool PocketSphinxEngine::finishLoading(std::string&) {
  return decoder_->loadSearch();
}

void PocketSphinxEngine::startRun(bool, const std::string&) {
  decoder_->startRun();
}

bool PocketSphinxEngine::addPhrases(const std::vector<speech::ContextPhrase>& phrases) {
  return vocabulary_.add(phrases);
}

bool PocketSphinxEngine::startStretch() {
  heard_ = 0;
  searched_.clear();
  return decoder_->startUtterance();
}

bool PocketSphinxEngine::hear(const std::int16_t* samples, std::size_t count) {
  if (!decoder_->process(samples, count)) return false;
  heard_ += count;
  int frames = decoder_->searchedFrames();
  if (searched_.empty() || frames > searched_.back().first) searched_.emplace_back(frames, heard_);
  return true;
}

bool PocketSphinxEngine::endStretch() {
  return decoder_->endUtterance();
}

bool PocketSphinxEngine::inSpeech() {
  return decoder_->inSpeech();
}

std::size_t PocketSphinxEngine::speechTailSamples() const {
  return decoder_->speechTailSamples();
}

std::size_t PocketSphinxEngine::leadInSamples() const {
  return kLeadInSamples;
}

std::vector<std::string> PocketSphinxEngine::hypothesis() {
  return decoder_->hypothesis();
}

std::vector<speech::EngineWord> PocketSphinxEngine::words(bool withProbabilities) {
  std::vector<speech::EngineWord> placed;
  for (const Decoder::Word& word : withProbabilities ? decoder_->words() : decoder_->wordSpans()) {
    placed.push_back({.text = word.text,
                      .start = sampleOfFrame(word.firstFrame),
                      .end = sampleOfFrame(word.lastFrame) + kSamplesPerFrame,
                      .probability = word.probability});
  }
  return placed;
}

bool PocketSphinxEngine::isNoise(std::size_t wordCount) {
  return wordCount <= NoiseRule::kMaxNoiseWords && NoiseRule::isNoise(decoder_->heardWords());
}

std::vector<std::string> PocketSphinxEngine::alternatives() {
  return decoder_->nbest();
}

std::size_t PocketSphinxEngine::sampleOfFrame(int frame) const {
  auto released = std::upper_bound(
      searched_.begin(), searched_.end(), frame,
      [](int frame, const std::pair<int, std::size_t>& entry) { return frame < entry.first; });
  if (released == searched_.end()) return heard_;
  std::size_t back = static_cast<std::size_t>(released->first - frame) * kSamplesPerFrame;
  return released->second - std::min(released->second, back);
}

}  // namespace earshot::pocketsphinx
