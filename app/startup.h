// The start-up sequence: reads the setup line, finds the recogniser, asks for the two
// permissions one after the other, and launches the listener. Runs once, on the main thread.
#pragma once

#include "platform/platform.h"

namespace earshot {

// Returns only if the main loop returns, or where a test has replaced the exit of finish.
void startUp(Platform& platform);

}  // namespace earshot
