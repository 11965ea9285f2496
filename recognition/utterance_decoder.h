// One utterance's decoding on the run's engine: its audio in, its results out. The text of
// everything heard is reported whenever it changes; a dictation settles by itself after a
// pause; any utterance settles at the end of its audio. Used on the decoding thread only.
//
// Each stretch of speech that the engine's speech detector finds is decoded on its own, and the
// utterance's text is theirs joined: one search over two sentences reads the silence between
// them as a pause inside one, and mishears the words on both sides of it. What the engine adapts
// to (PocketSphinx's cepstral mean) carries over from one stretch to the next.
// A hypothesis is neither reported nor settled on when it is noise: nothing, or heard in an
// utterance in which no voice was heard yet, or short and taken for noise by the engine's noise
// measure (a stretch so taken after speech is left out). An utterance whose pitch held still
// (music, a tone) settles as noise too. A stretch of sound without a voice is dropped with its
// hypothesis, so that the words made of breath or a knock do not lead into the speech after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recognition/engine.h"
#include "recognition/recognizer.h"
#include "speech/phrases.h"
#include "speech/voicing.h"

namespace earshot::speech {

class UtteranceDecoder {
 public:
  enum class State { listening, settled, failed };
  using Report = std::function<void(RecognitionResult)>;
  // Where a cut in speech lies in the next utterance's audio, which begins before it, and the
  // words before it there, which ended the utterance before.
  struct CutInSpeech {
    std::size_t at = 0;
    std::vector<std::string> wordsBefore;
  };

  // Non-speech after speech that settles a dictation.
  static constexpr double kDictationPauseSeconds = 2.0;
  // Silence added after the last audio so that the last word is heard to its end.
  static constexpr double kEndPaddingSeconds = 0.3;
  // At a pause, this much of the audio after the last word stays with it.
  static constexpr double kPauseTailSeconds = 0.15;
  // A word that ends this close to the end of the audio decoded may still be going on.
  static constexpr double kWordGoingOnSeconds = 0.2;
  // How far after a cut a word the final search placed before it may end: within a frame or two.
  static constexpr double kPlacedPastCutSeconds = 0.05;

  // `phrases` must outlive the decoding. With `details`, the final result carries the words
  // with their times and probabilities, and the alternatives.
  UtteranceDecoder(Engine& engine, Mode mode, const std::vector<ContextPhrase>& phrases,
                   Report report, bool details = false);

  State begin();
  // The next utterance after a cut in speech: its audio begins with that before the cut.
  State beginAfterCut(const CutInSpeech& cut);
  // 16 kHz mono samples.
  State append(const std::int16_t* samples, std::size_t count);
  // The end of the audio: decodes what is left and reports the final result.
  State decodeToEnd();
  // The end of the audio at a pause in the speech: the utterance ends where its last reported
  // word ended (and a little after), or where its speech ended if that is later, and the words
  // begun later are left out of its final result. nextStart() then tells where the rest, for the
  // next utterance, begins. With `inSpeech` (speech going on without a pause), the utterance ends
  // exactly where its last word ended, and the next one's audio starts the engine's lead-in before
  // that, so that the next word is heard from its start.
  State decodeToPause(bool inSpeech = false);
  // Where in the audio it was given the next utterance's audio begins: after all of it, or at
  // the cut of a pause.
  std::size_t nextStart() const;
  // Of an utterance settled at a cut in speech, after a word: the cut, for the next one.
  std::optional<CutInSpeech> cutForNext() const;
  // Ends the stretch going on without a result.
  State giveUp();
  // A progress result: how much audio has been decoded.
  RecognitionResult progress() const;

 private:
  // Decodes the whole blocks of unfed_, or all of it.
  State feed(bool all);
  State decodeBlock(const std::int16_t* samples, std::size_t count);
  // At the detector's end of a stretch of speech: its words are kept, and the next stretch
  // starts a search of its own. Its text is of speech that ended `textLag` samples ago.
  State endStretch(std::size_t textLag);
  void readHypothesis(std::size_t textLag = 0);
  // The words of the stretches ended and of the one going on, when it counts.
  std::vector<std::string> utteranceWords();
  // Whether the stretch going on counts in the utterance's text and details: unless the noise
  // rule takes it for noise after speech.
  bool stretchCounts(std::size_t stretchWords);
  bool heldBack() const;
  bool heardNoise();
  State settle();
  State dropNoise();
  // Where the utterance ends at a pause, or in speech, in audio that ends at `audioEnd`, of
  // whose words `reported` were reported.
  std::size_t pauseCut(bool inSpeech, std::size_t audioEnd, std::size_t reported);
  // Of a final hypothesis: the words begun before the cut of a pause; false when none is left
  // out.
  bool keepWordsBeforeCut();
  bool beforeCut(const EngineWord& word) const;
  void placeNextStart();
  std::string text(bool final) const;

  // The words of the stretches ended, then those of the one going on, placed in the
  // utterance's audio.
  std::vector<EngineWord> placedWords();
  // An engine's word of the stretch going on or just ended, placed in the utterance's audio.
  EngineWord place(const EngineWord& word) const;
  std::vector<std::string> endedWords() const;

  double heardSeconds() const;
  double undecodedSpeechSeconds() const;
  double speechStartSeconds() const;
  void addDetails(RecognitionResult& result);
  // The n-best hypotheses of the stretch just ended, each after the words of those before it.
  std::vector<std::string> alternatives();
  Engine& engine_;
  const Mode mode_;
  const std::vector<ContextPhrase>& phrases_;
  const Report report_;
  std::vector<std::int16_t> unfed_;  // converted, not yet decoded
  std::vector<std::string> words_;   // the best hypothesis so far
  // The stretches of speech ended: their words, placed in the utterance's audio (with
  // probabilities when details are asked for), and, with details, the other hypotheses of the
  // last of them with the words before it.
  std::vector<EngineWord> ended_;
  std::vector<std::string> endedAlternatives_;
  bool inSpeech_ = false;
  // The engine left speech of the stretch to decode later: it decodes the end of the speech
  // only once its detector has heard the silence after it.
  bool speechUndecoded_ = false;
  std::size_t position_ = 0;      // samples decoded
  std::size_t stretchStart_ = 0;  // where the stretch going on began
  std::size_t voiceStart_ = 0;    // where the first voiced block began, once a voice is heard
  std::size_t lastReadAt_ = 0;    // position of the last hypothesis read
  std::size_t speechEndedAt_ = 0;
  // Where the captured audio ends, once decodeToEnd() has added the padding after it.
  std::size_t audioEnd_ = SIZE_MAX;
  std::string reported_;
  std::size_t reportedWords_ = 0;
  // Where a pause cut the utterance's audio, in samples; SIZE_MAX without a cut.
  std::size_t cut_ = SIZE_MAX;
  // A cut in speech: the next utterance's audio begins at nextStart_, once settle() placed it.
  bool cutInSpeech_ = false;
  // A cut in speech placed once the final result is known.
  bool cutAtFinal_ = false;
  std::size_t nextStart_ = SIZE_MAX;
  std::optional<CutInSpeech> cutForNext_;
  bool wordsCut_ = false;
  Voicing voicing_;
  const bool details_;
};

}  // namespace earshot::speech
