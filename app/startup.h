// The start-up sequence: reads the setup line (writing its problems to standard error), makes
// the recogniser, checks that the sound server admits this program, and launches the listener.
// Runs once, on the main thread.
#pragma once

#include "platform/platform.h"

namespace earshot {

// Returns only if the main loop returns, or where a test has replaced the exit of finish. With
// `wordDetails`, every final carries its words whatever the setup line says, and no partial
// text is asked for (for subtitles and plain text, which show finals alone).
// `model` is the command line's choice of model, which the setup line's "model" overrides.
void startUp(Platform& platform, bool wordDetails = false, const std::string& model = "");

// What the `count`th stop signal does, on the thread that watches for them. The first one,
// before the listener has opened the microphone and said "listening", ends the run at once
// ("ended", status 0); after, it ends the input as the end of input or "stop" would, so that the
// current utterance is settled. A second one ends the run at once, whether or not the host reads.
void onStopSignal(Platform& platform, int count);

}  // namespace earshot
