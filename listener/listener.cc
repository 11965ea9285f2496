/*
 * Turns recogniser results, pause checks, stops, microphone changes and deadlines into partial and
 * final events, and decides when the run ends. Results update utterance_ through takeText(); an
 * utterance's last result, or the stop's fallback, goes to ended(), which sends the final and then
 * begins another utterance or calls stopRunning(). An ending travels back as a handler's return
 * value, while an empty one lets the run go on. The handlers share utterance_ and phase_ without a
 * lock, so they must run on queue_.
 */
#include "listener/listener.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "listener/details.h"
#include "listener/utterance_rules.h"

namespace earshot {

double PAUSE_SECONDS;

// Members initialise in declaration order, so setup_ is filled before watch_ and microphone_ read
// it; the parameter `setup` has been moved from by then.
Listener::Listener(Setup setup, std::unique_ptr<Recognizer> recognizer, Platform& platform,
                   Finish finish)
    : setup_(std::move(setup)),
      recognizer_(std::move(recognizer)),
      watch_(setup_.microphoneEvents ? std::make_unique<MicrophoneWatch>() : nullptr),
      microphone_(platform.makeMicrophone(setup_.device)),
      start_(platform.clock->monoNow()),
      queue_(platform.makeQueue("listen")),
      finish_(std::move(finish)),
      platform_(platform) {}

// Results carry their utterance's number, so one that arrives after its utterance was settled is
// dropped instead of altering its successor.
Listener::Next Listener::onResult(std::uint64_t number, const RecognitionResult& result) {
  assertOnQueue(*queue_);
  if (phase_ == Phase::stopping || number != utterance_.number) return std::nullopt;
  // Decoded audio never moves back: 4.0 s followed by a result at 3.8 s stays 4.0.
  utterance_.decoded = std::max(utterance_.decoded, result.heardSeconds);
  utterance_.undecodedSpeech = result.undecodedSpeechSeconds;
  utterance_.speechStart = result.speechStartSeconds;
  switch (result.kind) {
    case ResultKind::progress:
      if (result.catchingUp) checkForPause();
      return std::nullopt;
    case ResultKind::partial:
      takeText(result);
      // Checked after takeText(), so that new text has already moved lastHeard when the pause is
      // judged.
      if (result.catchingUp) checkForPause();
      return std::nullopt;
    case ResultKind::final:
      takeText(result);
      return ended(&result);
    case ResultKind::noise:
    case ResultKind::failed:
      return ended(&result);
  }
  return std::nullopt;
}

void Listener::takeText(const RecognitionResult& result) {
  const std::string& text = result.text;
  // Equivalent text leaves lastHeard alone, so repeated results don't postpone the pause.
  if (text.empty() || text::equivalent(text, utterance_.heard)) return;
  utterance_.heard = text;
  // A blank transcription must not erase the words that the final text falls back on.
  if (!text::trimWhitespaceAndNewlines(text).empty()) utterance_.best = text;
  // In seconds of the utterance's audio: heard to 8.0 with a text lag of 0.5 gives 7.5.
  utterance_.lastHeard = result.heardSeconds - result.textLagSeconds;
  Out::sendPartial(utterance_.number, protocol::partial(text));
}

Listener::Next Listener::ended(const RecognitionResult* last) {
  utterance_.handle.reset();
  Settlement settled = settle(last, utterance_);
  if (!settled.text.empty()) sendFinal(settled.text, settled.details);
  if (phase_ == Phase::listening && setup_.mode == Mode::call) {
    // Only a final with text renews the limit; after an empty utterance the earlier deadline keeps
    // running.
    if (!settled.text.empty()) armNoSpeechLimit();
    beginUtterance();
    return std::nullopt;
  }
  return stopRunning();
}

void Listener::sendFinal(const std::string& text, const RecognitionResult* details) {
  double seconds = secondsBetween(start_, platform_.clock->monoNow());
  // Milliseconds since construction, truncated: 12.3456 s becomes 12345.
  auto at = static_cast<std::int64_t>(seconds * 1000.0);
  if (!setup_.details) {
    Out::send(protocol::final(text, at));
    return;
  }
  Records words = details ? wordRecords(*details, at) : Records{};
  Records alternatives = details ? alternativeRecords(*details, text) : Records{};
  Out::send(protocol::final(text, at, std::move(words), std::move(alternatives)));
}

void Listener::beginUtterance() {
  assertOnQueue(*queue_);
  std::uint64_t number = utterance_.number + 1;
  std::weak_ptr<Listener> weak = weak_from_this();
  // The sink holds the listener weakly, so a pending result can't keep it alive.
  ResultSink sink = [weak, number](const RecognitionResult& result) {
    if (std::shared_ptr<Listener> self = weak.lock())
      self->conclude(self->onResult(number, result));
  };
  // Replaces the whole state, so the previous utterance's text can't leak into this one.
  utterance_ = {.handle = recognizer_->begin(*queue_, std::move(sink)), .number = number};
}

Listener::Next Listener::onPauseTick() {
  assertOnQueue(*queue_);
  if (phase_ == Phase::stopping) return std::nullopt;
  checkForPause();
  return std::nullopt;
}

void Listener::checkForPause() {
  if (setup_.mode != Mode::call) return;
  switch (checkPause(utterance_, PAUSE_SECONDS, setup_.maxUtteranceSeconds)) {
    case PauseOutcome::goOn:
      break;
    case PauseOutcome::pause:
      utterance_.handle->endAtPause();
      break;
    case PauseOutcome::longest:
      utterance_.handle->endInSpeech();
      break;
  }
}

Listener::Next Listener::onStop() {
  assertOnQueue(*queue_);
  // A repeated stop neither ends the utterance twice nor arms a second fallback.
  if (phase_ != Phase::listening) return std::nullopt;
  phase_ = Phase::settling;
  utterance_.handle->end();
  armStopFallback();
  return std::nullopt;
}

// The recogniser has not settled the utterance since the stop: it settles on the text heard
// by now.
Listener::Next Listener::onStopFallback(std::uint64_t number) {
  assertOnQueue(*queue_);
  if (phase_ == Phase::stopping || number != utterance_.number) return std::nullopt;
  return ended(nullptr);
}

Listener::Next Listener::onMicrophoneChange(MicrophoneChange change) {
  assertOnQueue(*queue_);
  switch (change) {
    case MicrophoneChange::lost:
    case MicrophoneChange::restored:
      if (watch_) watch_->onChange(change);
      return std::nullopt;
    case MicrophoneChange::gone:
      // What has been heard is settled first, as "stop" would; the error then ends the run.
      microphoneGone_ = true;
      // If a stop came earlier, onStop() does nothing, but the flag still turns the ending into
      // the error.
      return onStop();
    case MicrophoneChange::exhausted:
      // The end of a file's audio ends the run as "stop" does.
      return onStop();
  }
  return std::nullopt;
}

// A deadline whose arming has been overtaken does nothing; text heard since the arming keeps
// the run going (its final arms the limit again).
Listener::Next Listener::onNoSpeechDeadline(std::uint64_t arming) {
  assertOnQueue(*queue_);
  // Tests best, not heard: a blank transcription doesn't count as speech.
  if (phase_ == Phase::stopping || arming != noSpeechArming_ || !utterance_.best.empty()) {
    return std::nullopt;
  }
  return stopRunning();
}

Listener::Next Listener::stopRunning() {
  phase_ = Phase::stopping;
  utterance_.handle.reset();
  if (microphoneGone_) return protocol::errorEnding(ErrorCode::noMicrophone);
  return protocol::normalEnding();
}

}  // namespace earshot
