#include "recognition/engine_loader.h"

#include <exception>
#include <map>
#include <mutex>

#include "engines/hub/cache.h"
#include "engines/hub/download.h"
#include "engines/hub/progress.h"
#include "engines/hub/settings.h"
#include "engines/hub/whisper_files.h"
#include "engines/pocketsphinx/pocketsphinx_engine.h"
#include "engines/whisper/whisper_engine.h"
#include "recognition/decoding_thread.h"
#include "recognition/engine_recognizer.h"

namespace earshot {
namespace {

using speech::DecodingThread;

// The thread of an engine, or null with `reason` set.
struct StartedEngine {
  std::shared_ptr<DecodingThread> thread;
  std::string reason;
  // The ISO codes of the languages it hears; none for English alone.
  std::set<std::string> languages{};
};

StartedEngine startPocketSphinx() {
  std::unique_ptr<speech::Engine> engine = pocketsphinx::PocketSphinxEngine::load();
  return {engine ? DecodingThread::start(std::move(engine)) : nullptr, ""};
}

StartedEngine startWhisper(const std::string& folder) {
  std::string error;
  std::unique_ptr<whisper::WhisperEngine> engine = whisper::WhisperEngine::load(folder, error);
  if (!engine) return {nullptr, "the model in " + folder + " does not load: " + error};
  std::set<std::string> languages = engine->languages();
  std::shared_ptr<DecodingThread> thread = DecodingThread::start(std::move(engine));
  return {thread, thread ? "" : "no decoding thread could be started", std::move(languages)};
}

// Each engine's decoding thread, started on first use, by what it hears with (a model folder,
// or PocketSphinx's name). Never destroyed: a thread may be decoding while the process exits.
StartedEngine engineFor(const std::string& key) {
  static std::mutex lock;
  static auto* started = new std::map<std::string, StartedEngine>();
  std::lock_guard<std::mutex> guard(lock);
  auto found = started->find(key);
  if (found != started->end()) return found->second;
  StartedEngine engine = key == kPocketSphinxModel ? startPocketSphinx() : startWhisper(key);
  started->emplace(key, engine);
  return engine;
}

// The folder of a model named on the hub, downloaded first (progress on standard error) when
// the cache lacks it; empty with `reason` set when it cannot be had.
std::string hubModelFolder(const std::string& name, std::string& reason) {
  hub::HubSettings settings = hub::hubSettingsFromEnvironment();
  if (std::optional<std::string> cached =
          hub::findCachedModel(settings, name, hub::whisperModelFiles()))
    return *cached;
  hub::StderrProgress progress;
  hub::DownloadResult result =
      hub::downloadModel(settings, name, hub::whisperModelFiles(), progress);
  if (!result.ok()) reason = result.failure;
  return result.folder;
}

// What a run hears with when it names no model: the default Whisper model where the cache has
// it, else PocketSphinx, with advice on getting the better one.
std::string defaultModelKey(std::string& advice) {
  hub::HubSettings settings = hub::hubSettingsFromEnvironment();
  if (std::optional<std::string> cached =
          hub::findCachedModel(settings, hub::kDefaultWhisperModel, hub::whisperModelFiles()))
    return *cached;
  advice = std::string("hearing with PocketSphinx; 'earshot --download' fetches ") +
           hub::kDefaultWhisperModel + ", which hears far better, and earshot then uses it";
  return kPocketSphinxModel;
}

}  // namespace

LoadedRecognizer loadRecognizer(const RecognizerRequest& request) {
  try {
    std::string key;
    std::string reason;
    std::string advice;
    if (request.model.empty()) {
      key = defaultModelKey(advice);
    } else if (request.model == kPocketSphinxModel) {
      key = kPocketSphinxModel;
    } else if (hub::isModelFolder(request.model)) {
      if (std::optional<std::string> wrong =
              hub::checkModelFolder(request.model, hub::whisperModelFiles()))
        return {nullptr, *wrong};
      key = request.model;
    } else if (hub::isHubModelName(request.model)) {
      key = hubModelFolder(request.model, reason);
      if (key.empty()) return {nullptr, reason};
    } else {
      return {nullptr, "\"" + request.model + "\" names neither a model on the hub nor a folder"};
    }
    StartedEngine engine = engineFor(key);
    if (!engine.thread) return {nullptr, engine.reason};
    std::string modelName = !request.model.empty()      ? request.model
                            : key == kPocketSphinxModel ? kPocketSphinxModel
                                                        : hub::kDefaultWhisperModel;
    RunLanguage language = runLanguage(request.language, engine.languages, modelName);
    RecognizerRequest run = request;
    run.language = language.code;
    return {speech::makeEngineRecognizer(std::move(engine.thread), run), "", advice,
            language.problem};
  } catch (const std::exception&) {
    return {nullptr, ""};
  }
}

RunLanguage runLanguage(const std::string& requested, const std::set<std::string>& languages,
                        const std::string& modelName) {
  if (requested == "en" || requested == "auto" || languages.contains(requested))
    return {languages.empty() ? "en" : requested, ""};
  std::string why =
      languages.empty() ? "which hears English alone" : "which knows no such language";
  return {"en", "\"language\":\"" + requested + "\" means nothing to " + modelName + ", " + why +
                    "; English (\"en\") is used"};
}

}  // namespace earshot
