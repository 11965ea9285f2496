// The one PocketSphinx decoder of a run, with the US English model: loading, the vocabulary
// and its contextual additions, and utterance decoding. The decoding thread owns it; after
// load() returns, only one thread at a time may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/pocketsphinx/cepstral_mean.h"
#include "engines/pocketsphinx/noise_rule.h"
#include "speech/sample_rate.h"

struct ps_decoder_s;
struct ngram_model_s;
struct logmath_s;

namespace earshot::pocketsphinx {

struct ModelFiles {
  std::string acousticModel;  // directory
  std::string languageModel;  // binary n-gram model
  std::string dictionary;     // pronouncing dictionary
};

// The model the package installs, found at build time.
ModelFiles installedModel();

// A word to add to the vocabulary. A word the language model lacks must be a context word:
// it is then scored as the context class, which stands in the n-grams for a name.
struct NewWord {
  std::string name;    // as the decoder will write it; "word(2)" adds an alternate
  std::string phones;  // in the model's phone set
  bool contextClass = false;
};

// Takes 16-bit mono audio at speech::kSampleRate.
class Decoder {
 public:
  // Loads the acoustic model and the language model, and checks that the dictionary can be
  // read. Null when any of them fails. Silences the engine's logging for good.
  static std::unique_ptr<Decoder> load(const ModelFiles& files);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Adds the dictionary's pronunciations of the language model's words and builds the search
  // over them: the last, costly steps of loading, left to the decoding thread so that the
  // recogniser is ready sooner. False when they fail; every utterance fails then.
  bool loadSearch();

  // A new run (a new voice and room, maybe): the cepstral mean starts again from typical
  // speech. Utterances of one run share the mean.
  void startRun();
  bool startUtterance();
  bool process(const std::int16_t* samples, std::size_t count);
  bool endUtterance();
  // The words of the best hypothesis of the current or just-ended utterance, in order.
  std::vector<std::string> hypothesis();
  // The words of that hypothesis (fillers left out), with their lengths.
  std::vector<HeardWord> heardWords();
  // Whether the voice activity detector is in speech. It leaves speech only after
  // speechTailSamples() of non-speech.
  bool inSpeech();
  std::size_t speechTailSamples() const { return speechTailSamples_; }

  // The dictionary's pronunciation of `word`, if the vocabulary has it.
  std::optional<std::string> pronunciation(const std::string& word);
  bool inLanguageModel(const std::string& word) const;
  const std::string& dictionaryPath() const { return dictionaryPath_; }
  // Adds the words and rebuilds the search. Words already in the vocabulary, words with
  // phones the model lacks and words that are neither in the language model nor in the
  // context class are left out. Call between utterances only. False when the search could
  // not be rebuilt.
  bool addWords(const std::vector<NewWord>& words);

  // The engine's frames per second of audio.
  static constexpr int kFramesPerSecond = 100;

  // One word of the best hypothesis: the search frames it spans, counted from the utterance's
  // first searched frame, and its posterior probability.
  struct Word {
    std::string text;  // without its marks (word_marks.h)
    int firstFrame = 0;
    int lastFrame = 0;
    double probability = 0;
  };

  // Frames of the current utterance that the search has taken so far. The voice activity
  // detector holds back non-speech, and releases the frames before speech once it starts.
  int searchedFrames();
  // Of the utterance just ended: the words of the best hypothesis, fillers left out.
  std::vector<Word> words();
  // Where the words lie, without probabilities (0), of the utterance in progress or just
  // ended: cheaper than words(), which computes the posteriors first.
  std::vector<Word> wordSpans();
  // Of the utterance just ended: the first hypotheses of the n-best list, best first, in words
  // without fillers or marks, blank ones left out. The list repeats hypotheses that
  // differ only in those, and may start with the best hypothesis itself.
  std::vector<std::string> nbest();

 private:
  Decoder(ps_decoder_s* decoder, ngram_model_s* languageModel, logmath_s* logmath,
          std::string dictionaryPath);
  bool addLanguageModelWords();
  bool buildSearch();
  MeanState meanState();
  std::vector<Word> segments(bool withProbabilities);

  ps_decoder_s* decoder_;
  ngram_model_s* languageModel_;
  logmath_s* logmath_;  // the language model's
  const std::string dictionaryPath_;
  std::size_t speechTailSamples_;
  int contextClasses_ = 0;
  bool searchBuilt_ = false;
};

}  // namespace earshot::pocketsphinx
