// The controller of a run: owns the microphone, the recogniser and the utterance in progress,
// turns the recogniser's results into "partial" and "final" events, and ends the process when
// the run is over. Every mutable field belongs to `queue_`, and the methods that touch them
// check that they run there; `silence_` is shared with the capture thread (see DigitalSilence). The
// one lasting owner is the program's global `listener`: work waiting to reach `queue_` (results,
// pause ticks, microphone changes, the stop command) holds it weakly, and holds it strongly once it
// runs there; the capture thread hands audio straight to the recogniser, which the microphone never
// outlives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/dispatch.h"
#include "platform/audio.h"
#include "platform/digital_silence.h"
#include "platform/platform.h"
#include "platform/speech.h"
#include "setup/setup.h"

namespace earshot {

// How long the text of a call-mode utterance must stay unchanged before it is settled, in
// seconds of the utterance's audio. Set once by start-up, before any listener exists.
extern double PAUSE_SECONDS;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Setup setup, std::unique_ptr<Recognizer> recognizer, Platform& platform);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // On the main thread, once: opens the microphone, begins the first utterance, sends
  // "listening", then starts the pause timer (call mode) and the stop-reader thread. Ends the
  // process through finish when the microphone is missing, busy or refused.
  void run();

 private:
  // The recognition cycle, on `queue_`. Utterances are numbered from 1; `utterance_` is the
  // number of the one in progress, so that results of an earlier one are told apart.
  void begin();
  void onResult(std::uint64_t utterance, const RecognitionResult& result);
  // Settles the utterance on `text`: the final result's (`final`) or, when there is none, the
  // text heard so far.
  void ended(std::uint64_t utterance, std::string text, const RecognitionResult* final = nullptr);
  // Closes the microphone and ends the run: with the microphone error once it is gone for good.
  void shutDown();

  // The stop command: read on its own thread, acted on on `queue_`. The end of input stops
  // too when `endOfInputStops`; otherwise only end() of `input` (a stop signal) still does.
  static void readCommands(std::weak_ptr<Listener> weak, LineReader& input, bool endOfInputStops);
  void stopListening();

  // The pause timer's tick in call mode, on `queue_`.
  void checkPause();

  // A microphone that is gone for good ends the run once what it heard is settled, on `queue_`;
  // with microphone events, its loss and its return are reported.
  void onMicrophoneChange(MicrophoneChange change);
  // On the capture thread, with microphone events: watches each buffer for digital silence and
  // tells `queue_` when a silent stretch begins.
  static void watchForSilence(const std::weak_ptr<Listener>& weak, DigitalSilence& silence,
                              const AudioBuffer& buffer);
  // The stall timer's tick, with microphone events, on `queue_`: a microphone that delivers
  // nothing at all is silent too (not while it is lost: that is reported as such).
  void checkStalled();
  void sendMicrophoneState(const char* state);

  // With a no-speech limit: from now on, the run ends when nothing is heard for that long.
  void armNoSpeechLimit();
  void checkNoSpeech(std::uint64_t arming);

  const Setup setup_;
  const std::unique_ptr<Recognizer> recognizer_;
  // With microphone events only; used on the capture thread.
  const std::unique_ptr<DigitalSilence> silence_;
  // After the recogniser and the silence watch, so that it is closed first: its capture thread
  // uses them.
  const std::unique_ptr<Microphone> microphone_;
  const MonoTime start_;
  const std::unique_ptr<Queue> queue_;
  std::unique_ptr<Utterance> request_;
  std::uint64_t utterance_ = 0;
  std::string heard_;
  // The latest non-blank text of `heard_`: what `ended` falls back on.
  std::string best_;
  // Seconds of the utterance's audio decoded when `heard_` last changed, and so far: the pause
  // is measured on the audio, so that a late decoder or a blocked writer never makes one.
  double lastHeard_ = 0;
  double decoded_ = 0;
  bool stopping_ = false;
  bool microphoneGone_ = false;
  // Which arming of the no-speech limit is the current one.
  std::uint64_t noSpeechArming_ = 0;
  std::shared_ptr<RepeatingTimer> pauseTimer_;
  std::shared_ptr<RepeatingTimer> stallTimer_;
  // Between a loss of the microphone and its return.
  bool microphoneLost_ = false;
  Platform& platform_;
};

}  // namespace earshot
