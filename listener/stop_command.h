// The host's stop command, read on the stop-reader thread that the listener starts, or while
// start-up waits on the sound server; the listener then stops on its own queue.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/lines.h"

namespace earshot {

// Whether `line` is the stop command: "stop", surrounding spaces allowed.
bool isStopLine(const std::string& line);

// Reads `input` until the run should stop: a "stop" line, the end of input when
// `endOfInputStops`, or else the reader's end() (a stop signal). Other lines are passed over.
void waitForStop(LineReader& input, bool endOfInputStops);

// A sound server answers within milliseconds, within some hundreds on a loaded machine; one
// that has not answered after this long is stuck.
inline constexpr std::chrono::milliseconds kServerStuckAfter{1000};

// Runs `wait` (for the sound server's answer) on the calling thread while a thread of its own
// watches `input`: a stop line written meanwhile, or the end of input, runs `stop` on that
// thread once the wait has lasted kServerStuckAfter (at once if it has already). A wait that
// ends before leaves the line to waitForStop, as it does the lines written before the wait (a
// stop written with the setup line): the run listens, then stops. A run on a sound file
// (`endOfInputStops` false) waits on no sound server, and without a thread or a descriptor to
// spare there is no watch: `wait` runs alone then.
void whileWatchingForStop(LineReader& input, bool endOfInputStops,
                          const std::function<void()>& wait, const std::function<void()>& stop);

}  // namespace earshot
