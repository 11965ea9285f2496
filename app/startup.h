// The start-up sequence: reads the setup line, makes the recogniser, checks that the sound
// server admits this program, and launches the listener. Runs once, on the main thread.
#pragma once

#include "platform/platform.h"

namespace earshot {

// Returns only if the main loop returns, or where a test has replaced the exit of finish.
void startUp(Platform& platform);

}  // namespace earshot
