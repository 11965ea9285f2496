#include <chrono>

#include "listener/listener.h"
#include "protocol/out.h"

namespace earshot {

namespace {
constexpr auto kPauseTick = std::chrono::milliseconds(300);
// How often a microphone is checked for having delivered nothing.
constexpr auto kStallTick = std::chrono::seconds(1);
}  // namespace

void Listener::run() {
  std::weak_ptr<Listener> weak = weak_from_this();
  Recognizer* recognizer = recognizer_.get();
  DigitalSilence* silence = silence_.get();
  MicrophoneStatus status = microphone_->open({
      .format = [recognizer](const AudioFormat& format) { recognizer->expect(format); },
      .audio =
          [recognizer, silence, weak](std::shared_ptr<const AudioBuffer> buffer) {
            if (silence) watchForSilence(weak, *silence, *buffer);
            recognizer->hear(std::move(buffer));
          },
      .change =
          [weak, silence](MicrophoneChange change) {
            // Silence is measured afresh on a restored stream.
            if (silence && change == MicrophoneChange::restored) silence->reset();
            std::shared_ptr<Listener> self = weak.lock();
            if (!self) return;
            self->queue_->async([self, change] { self->onMicrophoneChange(change); });
          },
  });
  switch (status) {
    case MicrophoneStatus::ok:
      break;
    case MicrophoneStatus::none:
      finish(1, {{"type", "error"}, {"code", "no_microphone"}});
      return;
    case MicrophoneStatus::busy:
      finish(1, {{"type", "error"}, {"code", "microphone_busy"}});
      return;
    case MicrophoneStatus::denied:
      finish(2, {{"type", "denied"}, {"what", "microphone"}});
      return;
  }

  std::shared_ptr<Listener> self = shared_from_this();
  queue_->sync([self] {
    self->begin();
    self->armNoSpeechLimit();
    if (self->silence_) self->silence_->stalled(self->platform_.clock->monoNow());
  });
  Out::send({{"type", "listening"}});
  if (silence_) {
    stallTimer_ = RepeatingTimer::make(*platform_.clock, *queue_, kStallTick, [weak] {
      if (std::shared_ptr<Listener> self = weak.lock()) self->checkStalled();
    });
    stallTimer_->start();
  }

  if (setup_.mode == Mode::call) {
    pauseTimer_ = RepeatingTimer::make(*platform_.clock, *queue_, kPauseTick, [weak] {
      if (std::shared_ptr<Listener> self = weak.lock()) self->checkPause();
    });
    pauseTimer_->start();
  }
  LineReader& commands = *platform_.input;
  bool endOfInputStops = platform_.endOfInputStops;
  platform_.detachThread(
      [weak, &commands, endOfInputStops] { readCommands(weak, commands, endOfInputStops); });
}

}  // namespace earshot
