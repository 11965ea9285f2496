#include <chrono>

#include "listener/listener.h"

namespace earshot {

// Armed when "listening" is sent, and again at each final of a call: the limit runs from the
// latest of them, so a deadline whose arming has been overtaken does nothing. Text heard since
// then keeps the run going; its final arms the limit again.
void Listener::armNoSpeechLimit() {
  assertOnQueue(*queue_);
  if (setup_.noSpeechSeconds <= 0) return;
  std::uint64_t arming = ++noSpeechArming_;
  Clock& clock = *platform_.clock;
  auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(setup_.noSpeechSeconds));
  std::weak_ptr<Listener> weak = weak_from_this();
  runAt(clock, *queue_, clock.monoNow() + limit, [weak, arming] {
    if (std::shared_ptr<Listener> self = weak.lock()) self->checkNoSpeech(arming);
  });
}

void Listener::checkNoSpeech(std::uint64_t arming) {
  assertOnQueue(*queue_);
  if (arming != noSpeechArming_ || !request_ || !best_.empty()) return;
  request_.reset();
  stopping_ = true;
  shutDown();
}

}  // namespace earshot
