// Where the Whisper unit tests find a model's files and the reference fixtures: the hub cache
// as earshot itself finds it ($HF_HUB_CACHE, $HF_HOME/hub, ~/.cache/huggingface/hub), which
// make test fills with whisper-tiny. Pure functions; any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engines/hub/cache.h"
#include "engines/hub/settings.h"
#include "engines/hub/whisper_files.h"

namespace earshot::testing {

inline const std::filesystem::path kWhisperFixtures = EARSHOT_SOURCE_DIR "/tests/fixtures/whisper/";

// The snapshot folder of the model "ORG--NAME" (as the fixtures name it), or nothing when the
// cache does not hold it whole.
inline std::optional<std::filesystem::path> whisperModel(const std::string& name) {
  std::string repo = name;
  repo.replace(repo.find("--"), 2, "/");
  std::optional<std::string> folder =
      hub::findCachedModel(hub::hubSettingsFromEnvironment(), repo, hub::whisperModelFiles());
  if (!folder) return std::nullopt;
  return std::filesystem::path(*folder);
}

inline nlohmann::json whisperFixture(const std::string& file) {
  std::ifstream in(kWhisperFixtures / file);
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace earshot::testing
