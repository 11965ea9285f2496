// The recogniser's one decoding thread and its queue of tasks. Tasks run one at a time in the
// order they started, each a session fed with its request's audio as it arrives; a task that
// a newer one waits behind settles with the audio it has. Results go to each task's main
// loop. Once started, the worker and its thread live for the rest of the process; any thread
// may make inboxes and start tasks.
#pragma once

#include <deque>
#include <memory>

#include "platform/dispatch.h"
#include "platform/pocketsphinx/audio_inbox.h"
#include "platform/pocketsphinx/audio_request.h"
#include "platform/pocketsphinx/decoder.h"
#include "platform/pocketsphinx/vocabulary.h"
#include "platform/speech.h"

namespace earshot::speech {

class DecodeWorker {
 public:
  // Starts the thread, which first finishes loading the decoder.
  static std::shared_ptr<DecodeWorker> start(std::unique_ptr<Decoder> decoder);

  std::shared_ptr<AudioInbox> newInbox();
  // Returns at once. A second task on the same inbox fails with an error.
  void startTask(std::shared_ptr<AudioInbox> inbox, RequestSettings settings, ResultHandler handler,
                 MainLoop& loop);
  // Reports an error for a task that cannot run.
  static void reject(ResultHandler handler, MainLoop& loop);

 private:
  struct Task {
    std::shared_ptr<AudioInbox> inbox;
    RequestSettings settings;
    ResultHandler handler;
    MainLoop* loop;
  };

  explicit DecodeWorker(std::unique_ptr<Decoder> decoder);
  void run();
  void runTask(const Task& task);

  const std::shared_ptr<WorkerSignal> signal_ = std::make_shared<WorkerSignal>();
  std::deque<Task> tasks_;  // guarded by signal_->mutex; the front one is running
  const std::unique_ptr<Decoder> decoder_;
  Vocabulary vocabulary_;
};

}  // namespace earshot::speech
