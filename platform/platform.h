// The operating-system services that start-up and the listener use, gathered in one place.
// app/main.cc builds the real one, app/file_run.cc that of a run on a sound file; tests/fakes.h
// builds a scripted one. Its members outlive everything that uses them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/dispatch.h"
#include "base/lines.h"
#include "platform/audio.h"
#include "recognition/recognizer.h"

namespace earshot {

struct Platform {
  Clock* clock;
  MainLoop* mainLoop;
  // Standard input after the setup line.
  LineReader* input;
  std::function<std::unique_ptr<Queue>(std::string label)> makeQueue;
  // The microphone named `device` (a name from the setup line), or the default one when it is
  // empty.
  std::function<std::unique_ptr<Microphone>(const std::string& device)> makeMicrophone;
  // The recogniser a run asks for, or null when there is none to be had.
  std::function<std::unique_ptr<Recognizer>(const RecognizerRequest& request)> makeRecognizer;
  // False when the sound server refuses this program the microphone named `device` (as for
  // makeMicrophone).
  std::function<bool(const std::string& device)> microphoneAllowed;
  // Runs `body` on a new detached thread.
  std::function<void(std::function<void()> body)> detachThread;
  // False for a sound file: the end of its audio ends the run, and the end of standard input
  // does not (a stop line and the stop signals still do).
  bool endOfInputStops = true;
  // The mode when the setup line names none: call for a sound file, which is heard whole.
  Mode unnamedMode = Mode::dictation;
};

}  // namespace earshot
