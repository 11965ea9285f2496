// Which source the PulseAudio client records from when none is chosen, the one rule for both
// the microphone and the list of sources: the one PULSE_SOURCE names, if set, or else the
// server's default. A plain function, for whichever thread drives the context's mainloop.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <string>

namespace earshot {

// Runs an operation of the context to its end and releases it, however the caller drives the
// mainloop; false when the operation is null or does not end in time.
using CompleteOperation = std::function<bool(pa_operation* operation)>;

// The name of the default source, asked of the server on `context` (ready) unless
// PULSE_SOURCE names one; empty when the server names none or does not answer.
std::string defaultSourceName(pa_context* context, const CompleteOperation& complete);

}  // namespace earshot
