// --list-devices: the capture devices a setup line can name, as JSON lines on standard output.
// Called once, on the main thread.
#pragma once

namespace earshot {

// One "device" line per capture source of the sound server; where no server answers, one per
// capture device that ALSA lists, each with "alsa":true. The exit status: 0, or 1 (and a line
// on standard error) when there is neither.
int listDevices();

}  // namespace earshot
