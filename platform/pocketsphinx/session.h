// One request's decoding on the shared decoder: its audio in, its results out. The request is
// one decoder utterance, whose pauses the voice activity detector leaves out; the text of
// everything heard is reported whenever it changes; a dictation settles by itself after a
// pause; any request settles at the end of its audio. Used on the decode worker's thread only.
//
// The audio is not cut into one utterance per stretch of speech: each utterance start weighs
// the cepstral mean as a short prior, and a stretch of mere noise (which the detector takes
// for speech while it learns the noise floor) would then pull it away from the speech.
// A short hypothesis that the noise rule takes for noise is neither reported nor settled on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/pocketsphinx/audio_converter.h"
#include "platform/pocketsphinx/decoder.h"
#include "platform/pocketsphinx/phrases.h"
#include "platform/speech.h"

namespace earshot::speech {

class Session {
 public:
  struct Settings {
    bool partialResults = true;
    TaskHint hint = TaskHint::unspecified;
    bool punctuation = false;
    std::vector<ContextPhrase> phrases;
  };
  enum class State { listening, settled, failed };
  using Report = std::function<void(RecognitionResult)>;

  // Non-speech after speech that settles a dictation.
  static constexpr double kDictationPauseSeconds = 2.0;
  // Silence added after the last audio so that the last word is heard to its end.
  static constexpr double kEndPaddingSeconds = 0.3;

  Session(Decoder& decoder, Settings settings, Report report);

  State begin();
  State append(const AudioBuffer& buffer);
  // The end of the audio: decodes what is left and reports the final result.
  State finish();

 private:
  // Decodes the whole blocks of unfed_, or all of it.
  State feed(bool all);
  State decodeBlock(const std::int16_t* samples, std::size_t count);
  void readHypothesis();
  bool heldBack() const;
  bool heardNoise();
  State settle();
  State fail();
  std::string text(bool final) const;

  Decoder& decoder_;
  const Settings settings_;
  const Report report_;
  AudioConverter converter_;
  std::vector<std::int16_t> unfed_;  // converted, not yet decoded
  std::vector<std::string> words_;   // the best hypothesis so far
  bool inSpeech_ = false;
  std::size_t position_ = 0;    // samples decoded
  std::size_t lastReadAt_ = 0;  // position of the last hypothesis read
  std::size_t speechEndedAt_ = 0;
  std::string reported_;
};

}  // namespace earshot::speech
