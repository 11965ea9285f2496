#include "platform/pocketsphinx/recognizer.h"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/pocketsphinx/audio_request.h"
#include "platform/pocketsphinx/decode_worker.h"
#include "platform/pocketsphinx/decoder.h"

namespace earshot {
namespace {

using speech::AudioRequest;
using speech::DecodeWorker;

class PocketSphinxRecognizer final : public SpeechRecognizer {
 public:
  PocketSphinxRecognizer(std::shared_ptr<DecodeWorker> worker, MainLoop& callbacks)
      : worker_(std::move(worker)), callbacks_(callbacks) {}

  bool supportsOnDeviceRecognition() const override { return true; }
  bool punctuates() const override { return true; }

  std::shared_ptr<RecognitionRequest> newRequest() override {
    return std::make_shared<AudioRequest>(worker_->newInbox());
  }

  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   ResultHandler handler) override {
    auto* audio = dynamic_cast<AudioRequest*>(request.get());
    if (audio) {
      worker_->startTask(audio->inbox(), audio->settings(), std::move(handler), callbacks_);
    } else {
      DecodeWorker::reject(std::move(handler), callbacks_);
    }
    return std::make_shared<RecognitionTask>();
  }

 private:
  const std::shared_ptr<DecodeWorker> worker_;
  MainLoop& callbacks_;
};

std::shared_ptr<DecodeWorker> loadWorker() {
  try {
    std::unique_ptr<speech::Decoder> decoder = speech::Decoder::load(speech::installedModel());
    return decoder ? DecodeWorker::start(std::move(decoder)) : nullptr;
  } catch (const std::exception&) {  // no thread to be had
    return nullptr;
  }
}

// The process's one decoder, loaded on first use; null when the model does not load. Never
// destroyed: its thread may be decoding while the process exits.
std::shared_ptr<DecodeWorker> sharedWorker() {
  static const auto* worker = new std::shared_ptr<DecodeWorker>(loadWorker());
  return *worker;
}

}  // namespace

std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const std::string& locale,
                                                             MainLoop& callbacks) {
  if (locale != "en-US") return nullptr;
  std::shared_ptr<DecodeWorker> worker = sharedWorker();
  if (!worker) return nullptr;
  return std::make_shared<PocketSphinxRecognizer>(std::move(worker), callbacks);
}

void requestSpeechAuthorization(std::function<void(AuthorizationStatus)> answer) {
  if (!answer) return;
  try {
    std::thread([answer] { answer(AuthorizationStatus::authorized); }).detach();
  } catch (const std::system_error&) {  // no thread to be had: answer here rather than never
    answer(AuthorizationStatus::authorized);
  }
}

}  // namespace earshot
