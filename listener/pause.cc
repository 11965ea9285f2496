#include "listener/listener.h"

namespace earshot {

void Listener::checkPause() {
  RequestRef r = request_;
  if (!r) return;
  if (heard_.empty()) return;
  double elapsed = secondsBetween(lastHeard_, platform_.clock->wallNow());
  if (elapsed >= PAUSE_SECONDS) r->endAudio();
}

}  // namespace earshot
