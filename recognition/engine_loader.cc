#include "recognition/engine_loader.h"

#include <exception>

#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "recognition/decoding_thread.h"
#include "recognition/engine_recognizer.h"

namespace earshot {
namespace {

using speech::DecodingThread;

std::shared_ptr<DecodingThread> startPocketSphinx() {
  std::unique_ptr<speech::Engine> engine = pocketsphinx::PocketSphinxEngine::load();
  return engine ? DecodingThread::start(std::move(engine)) : nullptr;
}

// The process's one PocketSphinx decoding thread, started on first use; null when the model
// does not load or no thread can be had. Never destroyed: it may be decoding while the process
// exits.
std::shared_ptr<DecodingThread> pocketSphinxThread() {
  static const auto* thread = new std::shared_ptr<DecodingThread>(startPocketSphinx());
  return *thread;
}

}  // namespace

LoadedRecognizer loadRecognizer(const RecognizerRequest& request) {
  if (!request.model.empty() && request.model != kPocketSphinxModel)
    return {nullptr, "no speech engine has the model " + request.model};
  try {
    std::shared_ptr<DecodingThread> thread = pocketSphinxThread();
    if (!thread) return {nullptr, ""};
    return {speech::makeEngineRecognizer(std::move(thread), request.mode, request.phrases,
                                         request.details),
            ""};
  } catch (const std::exception&) {
    return {nullptr, ""};
  }
}

}  // namespace earshot
