// A speech engine as earshot's utterance rules drive it: the audio of one stretch of speech at
// a time goes in, the words heard in it come out. Engines live in engines/; the decoding thread
// owns the one it decodes with, and only that thread calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "speech/phrases.h"

namespace earshot::speech {

// A word of the stretch's best hypothesis, placed in the stretch's audio: samples counted from
// the stretch's first sample.
struct EngineWord {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  // The engine's posterior probability of the word, 0..1, where it was asked for; else 0.
  double probability = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The last steps of loading, on the decoding thread before anything else. False when they
  // fail, with `failure` saying why in a line for standard error (or empty); every utterance
  // fails then.
  virtual bool finishLoading(std::string& failure) = 0;
  // A new run (a new voice and room, maybe): what the engine adapted to in the last one is
  // forgotten. Stretches of one run share it. Without `partials`, the hypothesis need only be
  // ready once a stretch's speech has ended. `language` is what the run hears: an ISO 639-1
  // code the engine knows, or "auto" for its own guess; an engine of one language ignores it.
  virtual void startRun(bool partials, const std::string& language) = 0;
  // Makes the run's contextual phrases part of what the engine can hear; between stretches
  // only. False when the engine can no longer decode.
  virtual bool addPhrases(const std::vector<ContextPhrase>& phrases) = 0;

  // A stretch of speech: started, then its 16 kHz mono samples in order, then ended. Each
  // returns false when the engine fails; the stretch is then over.
  virtual bool startStretch() = 0;
  virtual bool hear(const std::int16_t* samples, std::size_t count) = 0;
  virtual bool endStretch() = 0;
  // Whether the engine's speech detector hears speech in the stretch's audio so far. It says
  // speech has ended only speechTailSamples() after it did.
  virtual bool inSpeech() = 0;
  virtual std::size_t speechTailSamples() const = 0;
  // How much audio a stretch that begins in speech needs before its first word for that word
  // to be heard whole, or in context: the next utterance after a cut in speech starts this far
  // before the cut.
  virtual std::size_t leadInSamples() const = 0;
  // Called after startStretch(): the stretch's audio begins with the audio before a cut in
  // speech, `cutAt` samples of it, whose words, `wordsBefore`, ended the utterance before. An
  // engine that hears words there in context leaves them out of its hypothesis.
  virtual void startAfterCut(std::size_t /*cutAt*/,
                             const std::vector<std::string>& /*wordsBefore*/) {}
  // How much of the speech going on, at the end of the audio heard, the hypothesis is not of
  // yet: an engine that decodes speech only now and then (without partials, once it has
  // ended) has yet to write its words. 0 outside speech.
  virtual std::size_t undecodedSpeechSamples() const = 0;

  // The best hypothesis of the stretch going on or just ended, as the engine's words in order.
  virtual std::vector<std::string> hypothesis() = 0;
  // Its words placed in the audio. With probabilities, of a stretch just ended only: they cost
  // a search over the stretch's lattice.
  virtual std::vector<EngineWord> words(bool withProbabilities) = 0;
  // Whether the hypothesis, taken as `wordCount` words, is noise by the engine's own measure of
  // its words (a word or two stretched far beyond any spoken length).
  virtual bool isNoise(std::size_t wordCount) = 0;
  // Of the stretch just ended: its other hypotheses, best first, each as words separated by
  // spaces; they may repeat each other and the best one.
  virtual std::vector<std::string> alternatives() = 0;
};

}  // namespace earshot::speech
