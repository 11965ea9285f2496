#include "listener/listener.h"

#include <cstdint>
#include <utility>

#include "events/out.h"
#include "platform/text.h"

namespace earshot {

double PAUSE_SECONDS;

Listener::Listener(Setup setup, std::shared_ptr<SpeechRecognizer> recognizer, Platform& platform)
    : setup_(std::move(setup)),
      recognizer_(std::move(recognizer)),
      engine_(platform.makeEngine()),
      start_(platform.clock->wallNow()),
      queue_(platform.makeQueue("listen")),
      lastHeard_(platform.clock->wallNow()),
      platform_(platform) {}

bool Listener::isCall() const {
  return text::equivalent(setup_.mode, "call");
}

bool Listener::isDictation() const {
  return text::equivalent(setup_.mode, "dictation");
}

Listener::RequestRef Listener::newRequest() {
  RequestRef r = recognizer_->newRequest();
  r->setRequiresOnDeviceRecognition(true);
  r->setShouldReportPartialResults(true);
  r->setContextualStrings(setup_.words);
  r->setTaskHint(isCall() ? TaskHint::unspecified : TaskHint::dictation);
  if (recognizer_->punctuates()) r->setAddsPunctuation(true);
  return r;
}

void Listener::begin() {
  RequestRef r = newRequest();
  request_ = r;
  heard_ = "";
  best_ = "";
  std::weak_ptr<Listener> weak = weak_from_this();
  ResultHandler handler = [weak, r](std::shared_ptr<const RecognitionResult> result,
                                    std::shared_ptr<const RecognitionError> error) {
    std::shared_ptr<Listener> self = weak.lock();
    if (!self) return;
    self->queue_->async([self, r, result, error] { self->onResult(r, result, error); });
  };
  task_ = recognizer_->recognitionTask(r, std::move(handler));
}

void Listener::onResult(const RequestRef& r, std::shared_ptr<const RecognitionResult> result,
                        std::shared_ptr<const RecognitionError> error) {
  if (!request_ || request_ != r) return;
  if (result) {
    const std::string& text = result->text;
    if (!text.empty() && !text::equivalent(text, heard_)) {
      heard_ = text;
      // A blank transcription must not erase the words that the final text falls back on.
      if (!text::trimWhitespaceAndNewlines(text).empty()) best_ = text;
      lastHeard_ = platform_.clock->wallNow();
      Out::send({{"type", "partial"}, {"text", text}});
    }
    if (result->isFinal) ended(r, text);
  } else if (error) {
    ended(r, heard_);
  }
}

void Listener::ended(const RequestRef& r, std::string text) {
  if (!request_ || request_ != r) return;
  request_.reset();
  task_.reset();
  std::string settled = text::trimWhitespaceAndNewlines(text);
  if (settled.empty()) settled = text::trimWhitespaceAndNewlines(best_);
  if (!settled.empty()) {
    double seconds = secondsBetween(start_, platform_.clock->wallNow());
    auto at = static_cast<std::int64_t>(seconds * 1000.0);
    Out::send({{"type", "final"}, {"text", settled}, {"at", at}});
  }
  if (!stopping_) {
    if (isCall()) {
      begin();
      return;
    }
    if (!isDictation()) return;
  }
  shutDown();
}

void Listener::shutDown() {
  engine_->stop();
  engine_->inputNode().removeTap(0);
  finish(0);
}

}  // namespace earshot
