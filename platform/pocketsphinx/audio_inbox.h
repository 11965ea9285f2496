// The audio of one request on its way to the decode worker: the buffers not yet decoded, in
// arrival order, and whether the audio has ended. All inboxes share the worker's lock. The
// worker is woken once a batch of audio has gathered, or at the end: the decoder works far
// better on a tenth of a second at a time than woken for every 10 ms the capture delivers.
// Any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio.h"

namespace earshot::speech {

// The decode worker's lock, and its wake-up on any change to its tasks or their inboxes.
struct WorkerSignal {
  std::mutex mutex;
  std::condition_variable changed;
};

class AudioInbox {
 public:
  // Audio gathered before the worker is woken.
  static constexpr double kBatchSeconds = 0.1;

  explicit AudioInbox(std::shared_ptr<WorkerSignal> signal);

  // Ignored once the audio has ended.
  void append(std::shared_ptr<const AudioBuffer> buffer);
  // The first call counts; the rest do nothing.
  void end();

  // The rest is for the decode worker, with the signal's mutex held.
  bool hasNewsLocked() const { return pendingSeconds_ >= kBatchSeconds || ended_; }
  bool endedLocked() const { return ended_; }
  std::vector<std::shared_ptr<const AudioBuffer>> takeLocked();
  // True the first time only: a request's audio serves one task.
  bool claimLocked();

 private:
  const std::shared_ptr<WorkerSignal> signal_;
  std::vector<std::shared_ptr<const AudioBuffer>> buffers_;
  double pendingSeconds_ = 0;  // the duration of buffers_
  bool ended_ = false;
  bool claimed_ = false;
};

}  // namespace earshot::speech
