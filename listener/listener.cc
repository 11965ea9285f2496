#include "listener/listener.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/text.h"
#include "listener/details.h"
#include "protocol/out.h"

namespace earshot {

double PAUSE_SECONDS;

namespace {
// A muted or dead input: this long without a single sample that is not zero.
constexpr double kSilentSeconds = 10;
}  // namespace

Listener::Listener(Setup setup, std::unique_ptr<Recognizer> recognizer, Platform& platform)
    : setup_(std::move(setup)),
      recognizer_(std::move(recognizer)),
      silence_(setup_.microphoneEvents ? std::make_unique<DigitalSilence>(kSilentSeconds)
                                       : nullptr),
      microphone_(platform.makeMicrophone(setup_.device)),
      start_(platform.clock->monoNow()),
      queue_(platform.makeQueue("listen")),
      platform_(platform) {}

void Listener::begin() {
  assertOnQueue(*queue_);
  heard_ = "";
  best_ = "";
  lastHeard_ = 0;
  decoded_ = 0;
  std::uint64_t utterance = ++utterance_;
  std::weak_ptr<Listener> weak = weak_from_this();
  request_ = recognizer_->begin(*queue_, [weak, utterance](const RecognitionResult& result) {
    if (std::shared_ptr<Listener> self = weak.lock()) self->onResult(utterance, result);
  });
}

void Listener::onResult(std::uint64_t utterance, const RecognitionResult& result) {
  assertOnQueue(*queue_);
  if (!request_ || utterance != utterance_) return;
  decoded_ = std::max(decoded_, result.heardSeconds);
  if (result.failed) {
    ended(utterance, heard_);
    return;
  }
  const std::string& text = result.text;
  if (!text.empty() && !text::equivalent(text, heard_)) {
    heard_ = text;
    // A blank transcription must not erase the words that the final text falls back on.
    if (!text::trimWhitespaceAndNewlines(text).empty()) best_ = text;
    lastHeard_ = result.heardSeconds;
    Out::sendPartial(utterance, {{"type", "partial"}, {"text", text}});
  }
  if (result.isFinal) ended(utterance, text, &result);
}

void Listener::ended(std::uint64_t utterance, std::string text, const RecognitionResult* final) {
  assertOnQueue(*queue_);
  if (!request_ || utterance != utterance_) return;
  request_.reset();
  std::string settled = text::trimWhitespaceAndNewlines(text);
  // The final result's details describe its own text only, not the words it falls back on;
  // an utterance of noise alone falls back on nothing.
  if (settled.empty() && !(final && final->onlyNoise)) {
    final = nullptr;
    settled = text::trimWhitespaceAndNewlines(best_);
  }
  if (!settled.empty()) {
    double seconds = secondsBetween(start_, platform_.clock->monoNow());
    auto at = static_cast<std::int64_t>(seconds * 1000.0);
    Event event = {{"type", "final"}, {"text", settled}, {"at", at}};
    if (setup_.details) {
      event["words"] = final ? wordRecords(*final, at) : Records{};
      event["alternatives"] = final ? alternativeRecords(*final, settled) : Records{};
    }
    Out::send(std::move(event));
  }
  if (!stopping_ && setup_.mode == Mode::call) {
    if (!settled.empty()) armNoSpeechLimit();
    begin();
    return;
  }
  shutDown();
}

void Listener::shutDown() {
  microphone_->close();
  if (microphoneGone_) {
    finish(1, {{"type", "error"}, {"code", "no_microphone"}});
  } else {
    finish(0);
  }
}

}  // namespace earshot
