// The Whisper engine as earshot's utterance rules drive it: the audio of a stretch is kept from
// just before its speech begins, decoded again for the text so far after each half second of
// new speech, and decoded whole once the speech ends. Long speech is heard in pieces: its
// words up to a cut are settled and their audio dropped. Speech is found by earshot's own
// detector, so silence and steady sound are never decoded. The decoding thread owns it and
// alone calls it.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engines/whisper/generation_rules.h"
#include "engines/whisper/log_mel.h"
#include "engines/whisper/search.h"
#include "engines/whisper/tokenizer.h"
#include "engines/whisper/whisper_model.h"
#include "recognition/engine.h"
#include "speech/speech_detector.h"

namespace earshot::whisper {

class WhisperEngine final : public speech::Engine {
 public:
  // Half a second of new speech brings a new partial decoding.
  static constexpr double kPartialEverySeconds = 0.5;
  // The bound on a partial decoding's tokens: this many per second of audio, and at least
  // kPartialMinTokens.
  static constexpr double kPartialTokensPerSecond = 6;
  static constexpr int kPartialMinTokens = 12;
  // The runs of words that, written twice, show a decoding starting over: a partial one's
  // text is dropped for less, since the whole decoding settles it.
  static constexpr std::size_t kPartialRestartWords = 3;
  static constexpr std::size_t kWholeRestartWords = 4;
  // Audio kept before the detector's start of speech: its first sounds are quiet.
  static constexpr double kLeadSeconds = 0.3;
  // The shortest window the encoder is given: shorter ones make the model write words that
  // were not said.
  static constexpr double kShortestWindowSeconds = 15;
  // The same for a partial decoding, which is dropped at the next one: shorter is cheaper.
  static constexpr double kShortestPartialWindowSeconds = 5;
  // Silence after the audio in every window, so that its last word ends within it.
  static constexpr double kWindowPaddingSeconds = 0.5;
  // Once this much audio is kept, a whole decoding settles its words up to a cut and the audio
  // before the cut is dropped: with what comes before the next decoding, a piece stays within
  // the model's 30 s window.
  static constexpr double kPieceSeconds = 20;
  // A word is settled at a cut only if it ends this long before the kept audio does: the model
  // still guesses at the words the audio's end cuts into.
  static constexpr double kSettledBeforeEndSeconds = 1.0;
  // The settled words a piece's decodings are prompted with, the last ones: all of them cost a
  // fifth more CPU for one word in 291 on a 2-minute dictation (base.en); none lost 88.
  static constexpr std::size_t kPromptWords = 40;
  // A decoding whose last word begins this long before the speech ends stopped early.
  static constexpr double kLongestWordSeconds = 2.0;
  // The audio before a cut in speech that the next utterance begins with: the model hears its
  // first words in context (begun at the cut, it misheard them: "it to the whole" as "He
  // attended to the whole"), and writes the words before the cut, which are left out.
  static constexpr double kCutLeadSeconds = 1.0;

  // The model in `folder`, once its configuration reads as a Whisper model's, its languages are
  // known and its weights' file is whole; null with `error` set otherwise. The weights,
  // vocabulary and front end load in finishLoading(), on the decoding thread, while the
  // microphone is already heard.
  static std::unique_ptr<WhisperEngine> load(const std::string& folder, std::string& error);

  // The ISO codes of the languages the model hears, which a run may ask for besides "auto";
  // none for an English-only model, which hears English whatever a run asks.
  const std::set<std::string>& languages() const { return languages_; }

  bool finishLoading(std::string& failure) override;
  void startRun(bool partials, const std::string& language) override;
  bool addPhrases(const std::vector<speech::ContextPhrase>& phrases) override;
  bool startStretch() override;
  bool hear(const std::int16_t* samples, std::size_t count) override;
  bool endStretch() override;
  bool inSpeech() override { return detector_.inSpeech(); }
  std::size_t speechTailSamples() const override;
  std::size_t leadInSamples() const override;
  void startAfterCut(std::size_t cutAt, const std::vector<std::string>& wordsBefore) override;
  std::size_t undecodedSpeechSamples() const override;
  std::vector<std::string> hypothesis() override;
  std::vector<speech::EngineWord> words(bool withProbabilities) override;
  bool isNoise(std::size_t wordCount) override;
  std::vector<std::string> alternatives() override;

 private:
  WhisperEngine(std::string folder, std::string generationConfig, std::set<std::string> languages);
  // Decodes the stretch's audio kept so far; `whole` for the text it settles on.
  bool decode(bool whole);
  // The whole decoding, and in a stretch heard in pieces, of what a decoding that stopped early
  // left.
  bool decodeToEnd();
  // Whether `transcript` holds one word, which begins long before the speech ends.
  bool endsAfterFirstWord(const Transcript& transcript) const;
  // Where the speech heard so far ends, in ms of the kept audio.
  long speechEndMs() const;
  // Where `sample` of the stretch lies in the kept audio, in ms; 0 before it.
  long keptMs(std::size_t sample) const;
  // Settles the words of the last whole decoding that end well before the kept audio does, but
  // for its last word unless `lastWordToo`, and drops the audio before the last of them ends.
  void settlePiece(bool lastWordToo);
  // Leaves out the words at the start of `transcript` that lie in the audio already settled.
  void dropSettled(Transcript& transcript) const;
  // Leaves out of `transcript` the words that begin after the speech has ended.
  void keepWordsOfSpeech(Transcript& transcript) const;
  // Leaves out what a decoding writes once it starts the utterance over, found by a run of
  // `run` words written twice.
  void dropRestart(Transcript& transcript, std::size_t run) const;
  // Keeps the words that the last two partial decodings agreed on.
  void keepAgreedWords(Transcript& transcript);
  // Leaves out the run of words that `transcript` repeats at its end.
  void dropRepeats(Transcript& transcript) const;
  // Speech has begun: what came before its lead is not decoded.
  void keepFromSpeechStart();
  // All but the lead, while no speech is heard.
  void dropSilence();
  // Drops the kept audio before `sample` of the stretch.
  void dropBefore(std::size_t sample);
  // A word of the kept audio, placed in the stretch.
  speech::EngineWord placed(const Word& word) const;

  // What finishLoading() loads.
  struct Model {
    std::unique_ptr<WhisperModel> network;
    Tokenizer tokenizer;
    GenerationRules rules;
    LogMel logMel;
  };

  const std::string folder_;
  // Read once, at load, for the languages, and parsed whole in finishLoading().
  const std::string generationConfig_;
  const std::set<std::string> languages_;
  std::optional<Model> model_;
  std::vector<int> prompt_;
  // The prompt of the stretch's decodings: prompt_, then the words settled.
  std::vector<int> piecePrompt_;
  bool partials_ = true;
  std::string language_ = "en";  // the run's

  speech::SpeechDetector detector_;
  // The stretch's audio from `keptFrom_` (samples since the stretch began) on, in [-1, 1].
  std::vector<float> audio_;
  std::size_t keptFrom_ = 0;
  std::size_t heard_ = 0;  // samples since the stretch began
  std::size_t speechSinceDecoding_ = 0;
  bool speechHeard_ = false;  // in this stretch
  // Where the stretch began, in the detector's samples.
  std::size_t stretchBegan_ = 0;
  // The words settled at cuts, and the sample where the last of them ends: decodings cover the
  // audio after it. After a cut in speech before the stretch, settledUpTo_ is that cut and
  // wordsBeforeCut_ the words of the audio before it, compared plain.
  std::vector<speech::EngineWord> settled_;
  std::size_t settledUpTo_ = 0;
  std::vector<std::string> wordsBeforeCut_;
  // The last decoding of the audio kept, and the samples of the stretch it covered.
  std::optional<Transcript> decoded_;
  std::size_t decodedUpTo_ = 0;
  bool decodedWhole_ = false;
  std::vector<float> features_;
  // The words of the last partial decoding, compared plain, and the words two of them in a
  // row agreed on.
  std::vector<std::string> lastPartial_;
  std::vector<Word> agreed_;
};

}  // namespace earshot::whisper
