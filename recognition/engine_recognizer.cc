/*
 * Adapts a shared decoding thread to the Recognizer and Utterance interfaces. A recogniser pairs
 * the thread with one run: audio goes straight into the run's stream, while begin() queues an
 * utterance of that run and returns a handle to it. The handle's three ways of ending differ only
 * in the End value they pass on.
 */
#include "recognition/engine_recognizer.h"

namespace earshot::speech {
namespace {

class EngineUtterance final : public Utterance {
 public:
  EngineUtterance(std::shared_ptr<DecodingThread> thread,
                  std::shared_ptr<DecodingThread::Utterance> utterance)
      : thread_(std::move(thread)), utterance_(std::move(utterance)) {}
  // Takes the thread's lock, so once the handle is gone no further result is queued; after a
  // settled utterance it merely sets a flag.
  ~EngineUtterance() override { thread_->abandon(*utterance_); }

  void end() override { thread_->end(*utterance_, DecodingThread::End::captured); }
  void endAtPause() override { thread_->end(*utterance_, DecodingThread::End::atPause); }
  void endInSpeech() override { thread_->end(*utterance_, DecodingThread::End::inSpeech); }

 private:
  const std::shared_ptr<DecodingThread> thread_;
  const std::shared_ptr<DecodingThread::Utterance> utterance_;
};

class EngineRecognizer final : public Recognizer {
 public:
  EngineRecognizer(std::shared_ptr<DecodingThread> thread, std::shared_ptr<const Run> run)
      : thread_(std::move(thread)), run_(std::move(run)) {}

  void expect(const AudioFormat& format) override { run_->audio->expect(format); }
  void hear(std::shared_ptr<const AudioBuffer> buffer) override {
    if (buffer) run_->audio->hear(*buffer);
  }
  std::unique_ptr<Utterance> begin(Queue& queue, ResultSink sink) override {
    return std::make_unique<EngineUtterance>(thread_, thread_->begin(run_, queue, std::move(sink)));
  }
  void waitUntilIdle() override { thread_->waitUntilIdle(); }

 private:
  const std::shared_ptr<DecodingThread> thread_;
  const std::shared_ptr<const Run> run_;
};

}  // namespace

std::unique_ptr<Recognizer> makeEngineRecognizer(std::shared_ptr<DecodingThread> thread,
                                                 const RecognizerRequest& request) {
  // The stream must come from the thread that will decode it, since both use that thread's lock.
  // The values follow the order of Run's fields, where swapping the two flags would still compile.
  auto run =
      std::make_shared<Run>(Run{request.mode, parsePhrases(request.phrases), thread->newStream(),
                                request.details, request.partials, request.language});
  return std::make_unique<EngineRecognizer>(std::move(thread), std::move(run));
}

}  // namespace earshot::speech
