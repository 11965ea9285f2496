// The controller of a run: owns the audio engine and the utterance in progress, turns the
// recogniser's results into "partial" and "final" events, and ends the process when the run is
// over. Every mutable field belongs to `queue_`; the one lasting owner is the program's global
// `listener`, and everything the platform holds refers to it weakly.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/dispatch.h"
#include "platform/platform.h"
#include "platform/speech.h"
#include "setup/setup.h"

namespace earshot {

// How long the text of a call-mode utterance must stay unchanged before it is settled.
// Set once by start-up, before any listener exists.
extern double PAUSE_SECONDS;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Setup setup, std::shared_ptr<SpeechRecognizer> recognizer, Platform& platform);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // On the main thread, once: starts capture and the first utterance, sends "listening", then
  // starts the pause timer (call mode) and the stop-reader thread. Ends the process through
  // finish when the microphone is missing or cannot start.
  void run();

 private:
  using RequestRef = std::shared_ptr<RecognitionRequest>;

  // The recognition cycle, on `queue_`.
  RequestRef newRequest();
  void begin();
  void onResult(const RequestRef& r, std::shared_ptr<const RecognitionResult> result,
                std::shared_ptr<const RecognitionError> error);
  void ended(const RequestRef& r, std::string text);
  void shutDown();

  // The stop command: read on its own thread, acted on on `queue_`.
  static void readCommands(std::weak_ptr<Listener> weak, LineReader& input);
  void stopListening();

  // The pause timer's tick in call mode, on `queue_`.
  void checkPause();

  bool isCall() const;
  bool isDictation() const;

  const Setup setup_;
  const std::shared_ptr<SpeechRecognizer> recognizer_;
  const std::unique_ptr<AudioEngine> engine_;
  const WallTime start_;
  const std::unique_ptr<Queue> queue_;
  RequestRef request_;
  std::shared_ptr<RecognitionTask> task_;
  std::string heard_;
  // The latest non-blank text of `heard_`: what `ended` falls back on.
  std::string best_;
  WallTime lastHeard_;
  bool stopping_ = false;
  std::shared_ptr<RepeatingTimer> pauseTimer_;
  Platform& platform_;
};

}  // namespace earshot
