// The real speech recogniser: PocketSphinx with the US English model, on the device.
// app/main.cc builds the platform from it; nothing else in the program sees PocketSphinx.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace earshot {

// A recogniser for one run, or null when the model does not load or no decoding thread can be
// had. With `details`, final results carry word details and alternatives. The model loads once
// per process, on the first call; every recogniser shares it and its decoding thread, which
// stay until the process exits.
std::unique_ptr<Recognizer> makePocketSphinxRecognizer(Mode mode,
                                                       const std::vector<std::string>& phrases,
                                                       bool details = false);

// Returns once the decoding thread waits for more audio or for the next utterance: everything
// heard so far has been decoded as far as it can be, and its results posted. For pacing audio
// that is read faster than real time (see Settling). Returns at once when there is no decoder.
void waitUntilRecognizerIdle();

}  // namespace earshot
