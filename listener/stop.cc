/*
 * Reads lines until a stop is due, then ends the current request on the listen queue. Without a
 * request it shuts down at once; otherwise a deadline settles the utterance on the text heard by
 * then.
 */
#include <chrono>

#include "base/text.h"
#include "listener/listener.h"
#include "protocol/out.h"

namespace earshot {

namespace {
constexpr auto kStopFallback = std::chrono::milliseconds(4000);
}  // namespace

void Listener::readCommands(std::weak_ptr<Listener> weak, LineReader& input, bool endOfInputStops) {
  bool stopLine = false;
  while (std::optional<std::string> line = input.readLine()) {
    stopLine = text::equivalent(text::trimWhitespace(*line), "stop");
    if (stopLine) break;
  }
  if (!stopLine && !endOfInputStops) input.waitForEnd();
  std::shared_ptr<Listener> self = weak.lock();
  if (!self) return;
  self->queue_->async([self] { self->stopListening(); });
}

void Listener::stopListening() {
  assertOnQueue(*queue_);
  stopping_ = true;
  if (!request_) {
    shutDown();
    return;
  }
  request_->end();
  // Captured now, so that the deadline names the utterance being stopped, not the one current when
  // it fires.
  std::uint64_t utterance = utterance_;
  std::shared_ptr<Listener> self = shared_from_this();
  Clock& clock = *platform_.clock;
  runAt(clock, *queue_, clock.monoNow() + kStopFallback,
        [self, utterance] { self->ended(utterance, self->heard_); });
}

}  // namespace earshot
