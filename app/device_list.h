// --list-devices: the capture devices a setup line can name, as JSON lines on standard output,
// and the printer of such lines that --list-models shares. Called once, on the main thread.
#pragma once

#include "protocol/out.h"

namespace earshot {

// Writes `line` on standard output at once, as the listing commands run without the event
// stream. A name, description or path that is not UTF-8 cannot be written as JSON: that line is
// left out.
void printListLine(const Event& line);

// One "device" line per capture source of the sound server; where no server answers, one per
// capture device that ALSA lists, each with "alsa":true. The exit status: 0, or 1 (and a line
// on standard error) when there is neither.
int listDevices();

}  // namespace earshot
