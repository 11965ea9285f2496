// The host's stop command, read on the stop-reader thread that the listener starts; the
// listener then stops on its own queue.
#pragma once

#include "base/lines.h"

namespace earshot {

// Reads `input` until the run should stop: a "stop" line (surrounding spaces allowed), the end
// of input when `endOfInputStops`, or else the reader's end() (a stop signal). Other lines are
// passed over.
void waitForStop(LineReader& input, bool endOfInputStops);

}  // namespace earshot
