#include "listener/listener.h"

namespace earshot {
namespace {
// Audio positions are whole samples, which seconds in a double do not always hold exactly.
constexpr double kRounding = 1e-6;
}  // namespace

void Listener::checkPause() {
  assertOnQueue(*queue_);
  if (!request_ || heard_.empty()) return;
  if (decoded_ - lastHeard_ + kRounding >= PAUSE_SECONDS) request_->endAtPause();
}

}  // namespace earshot
