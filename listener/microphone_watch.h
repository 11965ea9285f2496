// The microphone events that a host asks for ("events":["microphone"]): the source's loss and
// return, and stretches of digital silence or of no audio at all. The Listener owns one when they
// are asked for; hear() and restart() run on the capture thread, the rest on the listen queue.
#pragma once

#include "base/dispatch.h"
#include "platform/audio.h"
#include "platform/digital_silence.h"

namespace earshot {

class MicrophoneWatch {
 public:
  MicrophoneWatch();

  // On the capture thread: whether `buffer` brings a silent stretch to its length, for which
  // reportSilent() is then due on the queue.
  bool hear(const AudioBuffer& buffer) { return silence_.hear(buffer); }
  // On the capture thread: a restored stream's silence is measured afresh.
  void restart() { silence_.reset(); }

  // Once the microphone is open: a stall counts from `now`.
  void start(MonoTime now);
  // Reports a loss or a return of the source.
  void onChange(MicrophoneChange change);
  // Every so often: a microphone that has delivered nothing at all for long is silent too (not
  // while it is lost: that is reported as such).
  void onStallTick(MonoTime now);
  void reportSilent();

 private:
  DigitalSilence silence_;
  // Between a loss of the source and its return.
  bool lost_ = false;
};

}  // namespace earshot
