// The real audio input service and microphone access, on the PulseAudio client API (which
// PipeWire desktops serve too). app/main.cc builds the platform from these two; nothing else
// in the program sees PulseAudio.
#pragma once

#include <functional>
#include <memory>

#include "platform/audio.h"

namespace earshot {

// An engine that captures the server's default source. See PulseEngine.
std::unique_ptr<AudioEngine> makePulseEngine();

// Answers once, on a new thread: false only when the sound server refuses this client (access
// denied); true otherwise, also when no server runs (the capture format then shows it).
void requestMicrophoneAccess(std::function<void(bool granted)> answer);

}  // namespace earshot
