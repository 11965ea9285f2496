// The speech recogniser: it hears the microphone's audio as one continuous stream and turns
// it into utterances, each opened by begin() and settled with a final result. The Listener
// owns its recogniser and the handle of the utterance in progress. The real ones run an engine
// of engines/ (recognition/engine_loader.h makes them); the listener's tests use a scripted fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/dispatch.h"
#include "platform/audio.h"

namespace earshot {

// Dictation: one utterance, which the recogniser settles by itself once the speaker stops.
// Call: utterance after utterance, each settled when the listener ends its audio.
enum class Mode { dictation, call };

// One word of a final result, when details are asked for: its times in milliseconds from the
// start of the utterance's audio, and the engine's posterior probability of it, 0..1.
struct WordDetail {
  std::string text;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  double confidence = 0;
};

// What a result says of its utterance.
enum class ResultKind {
  // How far the decoding has got, without new text.
  progress,
  // New text heard so far.
  partial,
  // The utterance is settled on `text`, which is punctuated.
  final,
  // The utterance is settled as noise alone: no final is due, not even one of the text
  // reported before; `text` is empty.
  noise,
  // The recogniser could not go on with the utterance; `text` is empty.
  failed,
};

// Whether a result of this kind is the last of its utterance.
inline bool settles(ResultKind kind) {
  return kind == ResultKind::final || kind == ResultKind::noise || kind == ResultKind::failed;
}

// What the recogniser has made of one utterance so far. Results come in the order they were
// made; the last one of an utterance is its only final, noise or failed one.
struct RecognitionResult {
  ResultKind kind = ResultKind::progress;
  // Of a partial or final result: everything heard in the utterance so far.
  std::string text = "";
  // The utterance's audio decoded when this result was made, in seconds.
  double heardSeconds = 0;
  // Of `heardSeconds`, the speech at its end whose words the recogniser has yet to decode (an
  // engine may decode speech only now and then, or without partials only once it has ended):
  // the text is not known to have stood still over it.
  double undecodedSpeechSeconds = 0;
  // Of a partial result: how long before `heardSeconds` the speech whose text it is ended (an
  // engine that decodes a stretch's end once its detector has heard the silence after it).
  double textLagSeconds = 0;
  // Where in the utterance's audio its first voiced sound began, in seconds: its speech, after
  // any silence or noise before it; 0 while no voice has been heard.
  double speechStartSeconds = 0;
  // Of a final result: how much of `heardSeconds` is silence that the recogniser added after
  // the end of the utterance's audio (so that its last word is heard to its end).
  double paddingSeconds = 0;
  // Of a call's progress or partial result: it was decoded from audio that had waited (it came
  // faster than real time, as the audio a sound server held while earshot was stopped does),
  // so the listener looks for a pause on it rather than at its next tick, and the recogniser
  // decodes no further until the listener has taken the result. An end at a pause or in
  // speech asked for then ends the utterance's audio where its decoding has got to.
  bool catchingUp = false;
  // Of a final result, when details are asked for: the words of `text` as the engine heard them
  // (without punctuation), in order; and the engine's hypotheses, best first, each formatted
  // like `text`, which may repeat it and each other (the listener picks the alternatives).
  std::vector<WordDetail> words = {};
  std::vector<std::string> alternatives = {};
};

using ResultSink = std::function<void(const RecognitionResult&)>;

// The utterance in progress. Dropping the handle gives it up: no result comes after that, and
// the next utterance's audio starts where this one's decoding stopped, or where its end()
// put its end.
class Utterance {
 public:
  virtual ~Utterance() = default;
  // Ends the utterance's audio with what has been captured so far; the recogniser then
  // settles it with a final result. Audio captured later belongs to the next utterance.
  // Further calls do nothing.
  virtual void end() = 0;
  // Ends the utterance at a pause in the speech: its audio ends where its last word ended,
  // and what came after that (the next sentence's first sounds, if it has begun) belongs to
  // the next utterance. Further calls, and calls after end(), do nothing.
  virtual void endAtPause() = 0;
  // Ends the utterance in speech that goes on without a pause (it has run its longest): as
  // endAtPause(), but its audio ends exactly where its last word ended, so that the next word
  // begins the next utterance whole.
  virtual void endInSpeech() = 0;
};

// What a run asks of its recogniser.
struct RecognizerRequest {
  // The model to hear with: "pocketsphinx", a model on the hub (ORG/NAME), a folder holding
  // one, or empty for the default.
  std::string model{};
  // What a multilingual model hears: an ISO 639-1 code, or "auto".
  std::string language = "en";
  Mode mode = Mode::call;
  // Names and terms to expect.
  std::vector<std::string> phrases{};
  // Final results carry word details and alternatives.
  bool details = false;
  // Partial results are wanted; without them an engine may leave out the work they cost.
  bool partials = true;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // The microphone's format, once, before its first buffer.
  virtual void expect(const AudioFormat& format) = 0;
  // Audio from the capture thread, for the utterance in progress or, between utterances, for
  // the next one: nothing captured is left out. A buffer after a gap ends a call's utterance
  // at the gap, as the end of its audio would: it settles on everything heard before the gap,
  // unasked, and the next utterance's audio begins with the buffer. Returns at once.
  virtual void hear(std::shared_ptr<const AudioBuffer> buffer) = 0;
  // Begins the next utterance, whose audio starts where the previous one's ended. Its results
  // run `sink` on `queue`, which must outlive the handle.
  virtual std::unique_ptr<Utterance> begin(Queue& queue, ResultSink sink) = 0;
  // Returns once everything heard so far has been decoded as far as it can be and its results
  // posted: the recogniser waits for more audio or for the next utterance. For pacing audio
  // that is read faster than real time (see Settling).
  virtual void waitUntilIdle() = 0;
};

}  // namespace earshot
