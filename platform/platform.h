// The operating-system services that start-up and the listener use, gathered in one place.
// app/main.cc builds the real one; tests/fakes.h builds a scripted one. Its members outlive
// everything that uses them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/dispatch.h"
#include "platform/lines.h"
#include "platform/speech.h"

namespace earshot {

struct Platform {
  Clock* clock;
  MainLoop* mainLoop;
  // Standard input after the setup line.
  LineReader* input;
  std::function<std::unique_ptr<Queue>(std::string label)> makeQueue;
  std::function<std::unique_ptr<AudioEngine>()> makeEngine;
  // A recogniser for the locale, or null when there is none.
  std::function<std::shared_ptr<SpeechRecognizer>(const std::string& locale)> makeRecognizer;
  // Each answers once, on a thread other than the caller's.
  std::function<void(std::function<void(AuthorizationStatus)>)> requestSpeechAuthorization;
  std::function<void(std::function<void(bool granted)>)> requestMicrophoneAccess;
  // Runs `body` on a new detached thread.
  std::function<void(std::function<void()> body)> detachThread;
};

}  // namespace earshot
