/*
 * Queues tasks from other threads and decodes them one after another on a detached thread. Both of
 * that thread's waits, for a task and for the running task's audio, use the one signal, so a new
 * task also reaches a session that is still listening. Results and errors leave through post(),
 * which runs the handler on the task's own loop.
 */
#include "platform/pocketsphinx/decode_worker.h"

#include <thread>

#include "platform/pocketsphinx/phrases.h"
#include "platform/pocketsphinx/session.h"

namespace earshot::speech {
namespace {

void post(MainLoop& loop, const ResultHandler& handler,
          std::shared_ptr<const RecognitionResult> result,
          std::shared_ptr<const RecognitionError> error) {
  if (!handler) return;
  loop.post(
      [handler, result = std::move(result), error = std::move(error)] { handler(result, error); });
}

}  // namespace

std::shared_ptr<DecodeWorker> DecodeWorker::start(std::unique_ptr<Decoder> decoder) {
  std::shared_ptr<DecodeWorker> worker(new DecodeWorker(std::move(decoder)));
  // The thread's copy of the pointer keeps the worker alive even if the caller drops its own.
  std::thread([worker] { worker->run(); }).detach();
  return worker;
}

DecodeWorker::DecodeWorker(std::unique_ptr<Decoder> decoder)
    : decoder_(std::move(decoder)), vocabulary_(*decoder_) {}

std::shared_ptr<AudioInbox> DecodeWorker::newInbox() {
  return std::make_shared<AudioInbox>(signal_);
}

void DecodeWorker::startTask(std::shared_ptr<AudioInbox> inbox, RequestSettings settings,
                             ResultHandler handler, MainLoop& loop) {
  {
    std::lock_guard lock(signal_->mutex);
    // The claim and the queueing share one lock, so two starts on the same inbox cannot both
    // succeed.
    if (inbox->claimLocked()) {
      tasks_.push_back({std::move(inbox), std::move(settings), std::move(handler), &loop});
      signal_->changed.notify_all();
      return;
    }
  }
  reject(std::move(handler), loop);
}

void DecodeWorker::reject(ResultHandler handler, MainLoop& loop) {
  post(loop, handler, nullptr, std::make_shared<const RecognitionError>());
}

void DecodeWorker::run() {
  decoder_->finishLoading();
  for (;;) {
    Task task;
    {
      std::unique_lock lock(signal_->mutex);
      signal_->changed.wait(lock, [&] { return !tasks_.empty(); });
      // Copied, not removed: the running task stays at the front, which is why a size above 1
      // means that a newer one waits.
      task = tasks_.front();
    }
    runTask(task);
    task.inbox->end();
    std::lock_guard lock(signal_->mutex);
    tasks_.pop_front();
  }
}

void DecodeWorker::runTask(const Task& task) {
  std::vector<ContextPhrase> phrases = parsePhrases(task.settings.phrases);
  // Comes before the session begins, since words may be added only between utterances, and before
  // the phrases are moved into it.
  vocabulary_.add(phrases);
  Session session(*decoder_,
                  {task.settings.partialResults, task.settings.hint, task.settings.punctuation,
                   std::move(phrases)},
                  [&task](RecognitionResult result) {
                    post(*task.loop, task.handler,
                         std::make_shared<const RecognitionResult>(std::move(result)), nullptr);
                  });

  Session::State state = session.begin();
  while (state == Session::State::listening) {
    std::vector<std::shared_ptr<const AudioBuffer>> buffers;
    bool ended;
    {
      std::unique_lock lock(signal_->mutex);
      signal_->changed.wait(lock, [&] { return task.inbox->hasNewsLocked() || tasks_.size() > 1; });
      buffers = task.inbox->takeLocked();
      // Read under the same lock as the buffers, so audio that arrived before the end is still
      // decoded before finish().
      ended = task.inbox->endedLocked() || tasks_.size() > 1;
    }
    for (const std::shared_ptr<const AudioBuffer>& buffer : buffers) {
      state = session.append(*buffer);
      // The session has settled or failed, so the remaining buffers are left out and finish() is
      // skipped.
      if (state != Session::State::listening) break;
    }
    if (state == Session::State::listening && ended) state = session.finish();
  }
  if (state == Session::State::failed) {
    post(*task.loop, task.handler, nullptr, std::make_shared<const RecognitionError>());
  }
}

}  // namespace earshot::speech
