// The listener's shell: opens the microphone, starts the timers and the stop-reader thread, and
// delivers all they bring to the handlers on the listen queue; the one place that ends the run.
#include <chrono>

#include "listener/listener.h"
#include "listener/stop_command.h"
#include "protocol/protocol.h"

namespace earshot {

namespace {
constexpr auto kPauseTick = std::chrono::milliseconds(300);
// How often a microphone is checked for having delivered nothing.
constexpr auto kStallTick = std::chrono::seconds(1);
constexpr auto kStopFallback = std::chrono::milliseconds(4000);

// The ending of a run whose microphone did not open.
std::optional<Ending> refusal(MicrophoneStatus status) {
  switch (status) {
    case MicrophoneStatus::ok:
      return std::nullopt;
    case MicrophoneStatus::none:
      return protocol::errorEnding(ErrorCode::noMicrophone);
    case MicrophoneStatus::busy:
      return protocol::errorEnding(ErrorCode::microphoneBusy);
    case MicrophoneStatus::denied:
      return protocol::deniedEnding();
  }
  return std::nullopt;
}

}  // namespace

void Listener::run() {
  std::weak_ptr<Listener> weak = weak_from_this();
  Recognizer* recognizer = recognizer_.get();
  MicrophoneWatch* watch = watch_.get();
  // From the capture and stop-reader threads: hands a handler to the queue while the listener
  // lives.
  auto post = [weak](Handler handler) {
    if (std::shared_ptr<Listener> self = weak.lock()) {
      self->queue_->async(self->step(std::move(handler)));
    }
  };
  MicrophoneStatus status = microphone_->open({
      .format = [recognizer](const AudioFormat& format) { recognizer->expect(format); },
      .audio =
          [recognizer, watch, post](std::shared_ptr<const AudioBuffer> buffer) {
            if (watch && watch->hear(*buffer)) {
              post([](Listener& self) {
                self.watch_->reportSilent();
                return Next();
              });
            }
            recognizer->hear(std::move(buffer));
          },
      .change =
          [watch, post](MicrophoneChange change) {
            if (watch && change == MicrophoneChange::restored) watch->restart();
            post([change](Listener& self) { return self.onMicrophoneChange(change); });
          },
  });
  if (std::optional<Ending> refused = refusal(status)) {
    finish_(*refused);
    return;
  }

  std::shared_ptr<Listener> self = shared_from_this();
  queue_->sync([self] {
    self->beginUtterance();
    self->armNoSpeechLimit();
    if (self->watch_) self->watch_->start(self->platform_.clock->monoNow());
  });
  Out::send(protocol::listening());
  Clock& clock = *platform_.clock;
  if (watch_) {
    stallTimer_ = RepeatingTimer::make(clock, *queue_, kStallTick, step([](Listener& self) {
                                         self.watch_->onStallTick(self.platform_.clock->monoNow());
                                         return Next();
                                       }));
    stallTimer_->start();
  }
  if (setup_.mode == Mode::call) {
    pauseTimer_ = RepeatingTimer::make(clock, *queue_, kPauseTick, step(&Listener::onPauseTick));
    pauseTimer_->start();
  }
  LineReader& commands = *platform_.input;
  bool endOfInputStops = platform_.endOfInputStops;
  platform_.detachThread([post, &commands, endOfInputStops] {
    waitForStop(commands, endOfInputStops);
    post(&Listener::onStop);
  });
}

Work Listener::step(Handler handler) {
  return [weak = weak_from_this(), handler = std::move(handler)] {
    if (std::shared_ptr<Listener> self = weak.lock()) self->conclude(handler(*self));
  };
}

void Listener::conclude(const Next& next) {
  assertOnQueue(*queue_);
  if (!next) return;
  microphone_->close();
  finish_(*next);
}

void Listener::armStopFallback() {
  std::uint64_t number = utterance_.number;
  Clock& clock = *platform_.clock;
  runAt(clock, *queue_, clock.monoNow() + kStopFallback,
        step([number](Listener& self) { return self.onStopFallback(number); }));
}

// Armed when "listening" is sent, and again at each final of a call: the limit runs from the
// latest of them.
void Listener::armNoSpeechLimit() {
  if (setup_.noSpeechSeconds <= 0) return;
  std::uint64_t arming = ++noSpeechArming_;
  Clock& clock = *platform_.clock;
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(setup_.noSpeechSeconds));
  runAt(clock, *queue_, clock.monoNow() + limit,
        step([arming](Listener& self) { return self.onNoSpeechDeadline(arming); }));
}

}  // namespace earshot
