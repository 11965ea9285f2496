#include "listener/listener.h"

namespace earshot {
namespace {
// Audio positions are whole samples, which seconds in a double do not always hold exactly.
constexpr double kRounding = 1e-6;
}  // namespace

void Listener::checkPause() {
  assertOnQueue(*queue_);
  if (!request_ || heard_.empty()) return;
  bool paused = decoded_ - lastHeard_ + kRounding >= PAUSE_SECONDS;
  // An utterance that has run its longest ends at the words heard so far.
  bool full = decoded_ + kRounding >= setup_.maxUtteranceSeconds;
  if (paused || full) request_->endAtPause();
}

}  // namespace earshot
