// The real speech recognition service: PocketSphinx with the US English model, on the device.
// app/main.cc builds the platform from these two; nothing else in the program sees
// PocketSphinx.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/speech.h"

namespace earshot {

// A recogniser for "en-US" whose results are posted to `callbacks`; null for any other
// locale or when the model does not load. The model loads once per process, on the first
// call; every recogniser shares it, and it stays loaded until the process exits.
std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const std::string& locale,
                                                             MainLoop& callbacks);

// Answers "authorized", once, on a new thread: recognition never leaves the machine, so there
// is nobody to ask.
void requestSpeechAuthorization(std::function<void(AuthorizationStatus)> answer);

}  // namespace earshot
