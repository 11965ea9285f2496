/*
 * Fits the decoding thread to the program's Recognizer and Utterance interfaces. One thread with
 * its decoder serves the whole process, while each recogniser has a Run of its own with the mode,
 * the parsed phrases, an audio stream and the details flag. Audio enters that stream through
 * hear(), apart from the utterances; begin() hands the run, a queue and a sink to the thread and
 * wraps the utterance it gets back in a handle.
 */
#include "platform/pocketsphinx/recognizer.h"

#include <exception>

#include "platform/pocketsphinx/decoding_thread.h"

namespace earshot {
namespace {

using speech::DecodingThread;

class PocketSphinxUtterance final : public Utterance {
 public:
  PocketSphinxUtterance(std::shared_ptr<DecodingThread> thread,
                        std::shared_ptr<DecodingThread::Utterance> utterance)
      : thread_(std::move(thread)), utterance_(std::move(utterance)) {}
  // Called whether or not end() or endAtPause() came first, so abandoning has to be possible for
  // an utterance already told to end.
  ~PocketSphinxUtterance() override { thread_->abandon(*utterance_); }

  void end() override { thread_->end(*utterance_, false); }
  void endAtPause() override { thread_->end(*utterance_, true); }

 private:
  const std::shared_ptr<DecodingThread> thread_;
  const std::shared_ptr<DecodingThread::Utterance> utterance_;
};

class PocketSphinxRecognizer final : public Recognizer {
 public:
  PocketSphinxRecognizer(std::shared_ptr<DecodingThread> thread,
                         std::shared_ptr<const speech::Run> run)
      : thread_(std::move(thread)), run_(std::move(run)) {}

  void expect(const AudioFormat& format) override { run_->audio->expect(format); }
  void hear(std::shared_ptr<const AudioBuffer> buffer) override {
    if (buffer) run_->audio->hear(*buffer);
  }
  std::unique_ptr<Utterance> begin(Queue& queue, ResultSink sink) override {
    // The run is shared, not moved: later utterances of this recogniser read the same stream and
    // phrases.
    return std::make_unique<PocketSphinxUtterance>(thread_,
                                                   thread_->begin(run_, queue, std::move(sink)));
  }

 private:
  const std::shared_ptr<DecodingThread> thread_;
  const std::shared_ptr<const speech::Run> run_;
};

std::shared_ptr<DecodingThread> loadDecoder() {
  std::unique_ptr<speech::Decoder> decoder = speech::Decoder::load(speech::installedModel());
  return decoder ? DecodingThread::start(std::move(decoder)) : nullptr;
}

// The process's one decoder, loaded on first use; null when the model does not load. Never
// destroyed: its thread may be decoding while the process exits.
std::shared_ptr<DecodingThread> sharedDecoder() {
  // A null from a failed load is stored as well, and later calls return it without another
  // attempt. An exception during the load leaves the static unset, so the next call tries again.
  static const auto* thread = new std::shared_ptr<DecodingThread>(loadDecoder());
  return *thread;
}

}  // namespace

void waitUntilRecognizerIdle() {
  // This loads the model if nothing has asked for the decoder before.
  if (std::shared_ptr<DecodingThread> thread = sharedDecoder()) thread->waitUntilIdle();
}

std::unique_ptr<Recognizer> makePocketSphinxRecognizer(Mode mode,
                                                       const std::vector<std::string>& phrases,
                                                       bool details) {
  try {
    std::shared_ptr<DecodingThread> thread = sharedDecoder();
    if (!thread) return nullptr;
    // The stream comes from `thread`, so the pointer is moved into the recogniser only after the
    // run is built.
    auto run = std::make_shared<speech::Run>(
        speech::Run{mode, speech::parsePhrases(phrases), thread->newStream(), details});
    return std::make_unique<PocketSphinxRecognizer>(std::move(thread), std::move(run));
  } catch (const std::exception&) {  // out of memory
    return nullptr;
  }
}

}  // namespace earshot
