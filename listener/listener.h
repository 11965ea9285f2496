// The controller of a run, a state machine: a phase and the utterance in progress. Each handler
// of what happens (a result, a pause tick, the stop, a microphone change, a deadline) returns what
// comes next; the shell (run.cc) delivers them on `queue_`, to which every mutable field belongs,
// and alone ends the run, through `finish`. Start-up's global `listener` owns it; queued work
// holds it weakly. The capture thread hands audio straight to the recogniser and shares `watch_`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/dispatch.h"
#include "listener/microphone_watch.h"
#include "listener/utterance_state.h"
#include "platform/audio.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "recognition/recognizer.h"
#include "setup/setup.h"

namespace earshot {

// How long the text of a call-mode utterance must stay unchanged before it is settled, in
// seconds of the utterance's audio. Set once by start-up, before any listener exists.
extern double PAUSE_SECONDS;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Ends the run: the process's finish, or what a test records. Called once, last.
  using Finish = std::function<void(const Ending& ending)>;

  Listener(Setup setup, std::unique_ptr<Recognizer> recognizer, Platform& platform, Finish finish);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // On the main thread, once: opens the microphone, begins the first utterance, sends
  // "listening", then starts the timers and the stop-reader thread. Ends the run when the
  // microphone is missing, busy or refused.
  void run();

 private:
  enum class Phase {
    // Utterance after utterance (call), or the one of a dictation.
    listening,
    // A stop has come (the command, the end of a file, a microphone gone for good): the
    // utterance in progress is being settled, and the run ends after it.
    settling,
    // The run is over and its ending given: nothing more happens.
    stopping,
  };
  // What a handler says comes next: nothing (the run goes on), or the run's ending.
  using Next = std::optional<Ending>;
  using Handler = std::function<Next(Listener&)>;

  // The handlers, on `queue_` (listener.cc).
  Next onResult(std::uint64_t number, const RecognitionResult& result);
  Next onPauseTick();
  Next onStop();
  Next onStopFallback(std::uint64_t number);
  Next onMicrophoneChange(MicrophoneChange change);
  Next onNoSpeechDeadline(std::uint64_t arming);
  // In a call, ends the utterance when the pause rule says so: at each pause tick, and on each
  // result decoded from audio that waited, whose pauses the ticks would miss.
  void checkForPause();
  // Sends a partial when `result` has new text.
  void takeText(const RecognitionResult& result);
  // Settles the utterance in progress on its last result (null: on the text heard), then
  // begins the next one or ends the run.
  Next ended(const RecognitionResult* last);
  void sendFinal(const std::string& text, const RecognitionResult* details);
  void beginUtterance();
  Next stopRunning();

  // The shell (run.cc): work for `queue_` that runs `handler` while the listener lives, and
  // acts on what it returns; the deadlines of the stop's fallback and the no-speech limit.
  Work step(Handler handler);
  void conclude(const Next& next);
  void armStopFallback();
  // With a no-speech limit: from now on, the run ends when nothing is heard for that long.
  void armNoSpeechLimit();

  const Setup setup_;
  const std::unique_ptr<Recognizer> recognizer_;
  // With microphone events only.
  const std::unique_ptr<MicrophoneWatch> watch_;
  // After the recogniser and the watch, so that it is closed first: its capture thread uses
  // them.
  const std::unique_ptr<Microphone> microphone_;
  const MonoTime start_;
  const std::unique_ptr<Queue> queue_;
  const Finish finish_;
  Phase phase_ = Phase::listening;
  UtteranceState utterance_;
  bool microphoneGone_ = false;
  // Which arming of the no-speech limit is the current one.
  std::uint64_t noSpeechArming_ = 0;
  std::shared_ptr<RepeatingTimer> pauseTimer_;
  std::shared_ptr<RepeatingTimer> stallTimer_;
  Platform& platform_;
};

}  // namespace earshot
