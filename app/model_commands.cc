#include "app/model_commands.h"

#include <cstdio>

#include "app/device_list.h"
#include "engines/hub/cache.h"
#include "engines/hub/download.h"
#include "engines/hub/progress.h"
#include "engines/hub/settings.h"
#include "engines/hub/whisper_files.h"
#include "platform/stop_signals.h"
#include "protocol/protocol.h"

namespace earshot {

// Ctrl-C and the other stop signals end a download at once, as they would any program. What
// arrived stays as an .incomplete file, which the next download resumes and nothing else uses.
int downloadModelCommand(const std::string& model) {
  restoreDefaultStopSignals();
  hub::HubSettings settings = hub::hubSettingsFromEnvironment();
  std::string name = model.empty() ? hub::kDefaultWhisperModel : model;
  hub::StderrProgress progress;
  hub::DownloadResult result =
      hub::downloadModel(settings, name, hub::whisperModelFiles(), progress);
  if (!result.ok()) {
    std::fprintf(stderr, "earshot: %s\n", result.failure.c_str());
    return 1;
  }
  std::fprintf(stderr, "earshot: %s is in %s\n", name.c_str(), result.folder.c_str());
  return 0;
}

int listModelsCommand() {
  hub::HubSettings settings = hub::hubSettingsFromEnvironment();
  std::vector<hub::CachedModel> models = hub::listCachedModels(settings, hub::whisperModelFiles());
  for (const hub::CachedModel& model : models) {
    printListLine(
        protocol::cachedModel(model.name, model.folder, model.name == hub::kDefaultWhisperModel));
  }
  if (models.empty()) {
    std::fprintf(stderr,
                 "earshot: no Whisper model in the cache at %s; earshot --download fetches %s\n",
                 settings.cacheFolder.c_str(), hub::kDefaultWhisperModel);
  }
  return 0;
}

}  // namespace earshot
