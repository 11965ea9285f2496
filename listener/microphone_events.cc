#include "listener/listener.h"
#include "protocol/out.h"

namespace earshot {

void Listener::onMicrophoneChange(MicrophoneChange change) {
  assertOnQueue(*queue_);
  switch (change) {
    case MicrophoneChange::lost:
      microphoneLost_ = true;
      if (setup_.microphoneEvents) sendMicrophoneState("lost");
      return;
    case MicrophoneChange::restored:
      microphoneLost_ = false;
      if (setup_.microphoneEvents) sendMicrophoneState("restored");
      return;
    case MicrophoneChange::gone:
      // What has been heard is settled first, as "stop" would; the error then ends the run.
      microphoneGone_ = true;
      if (!stopping_) stopListening();
      return;
    case MicrophoneChange::exhausted:
      // The end of a file's audio ends the run as "stop" does.
      if (!stopping_) stopListening();
      return;
  }
}

void Listener::watchForSilence(const std::weak_ptr<Listener>& weak, DigitalSilence& silence,
                               const AudioBuffer& buffer) {
  if (!silence.hear(buffer)) return;
  std::shared_ptr<Listener> self = weak.lock();
  if (!self) return;
  self->queue_->async([self] { self->sendMicrophoneState("silent"); });
}

void Listener::checkStalled() {
  assertOnQueue(*queue_);
  if (microphoneLost_) return;
  if (silence_->stalled(platform_.clock->monoNow())) sendMicrophoneState("silent");
}

void Listener::sendMicrophoneState(const char* state) {
  assertOnQueue(*queue_);
  Out::send({{"type", "microphone"}, {"state", state}});
}

}  // namespace earshot
