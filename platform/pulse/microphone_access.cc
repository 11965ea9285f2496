/*
 * Judges by the connection's error, not the wait's result: a timeout counts as admitted.
 */
#include "platform/pulse/connection.h"
#include "platform/pulse/microphone.h"

namespace earshot {

bool soundServerAdmitsUs() {
  PulseConnection connection;
  connection.waitUntilReady();
  return connection.error() != PA_ERR_ACCESS;
}

}  // namespace earshot
