// Where the Whisper unit tests find the hub's model files and the reference fixtures: the
// folder named by EARSHOT_WHISPER_MODELS holding ORG--NAME/ folders, else the hub cache's
// snapshot ($HF_HUB_CACHE, $HF_HOME/hub, ~/.cache/huggingface/hub). Pure functions; any thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace earshot::testing {

inline const std::filesystem::path kWhisperFixtures = EARSHOT_SOURCE_DIR "/tests/fixtures/whisper/";

// The folder of the model "ORG--NAME" holding vocab.json, or nothing when it is not here.
inline std::optional<std::filesystem::path> whisperModel(const std::string& name) {
  auto holds = [](const std::filesystem::path& folder) {
    return std::filesystem::exists(folder / "vocab.json");
  };
  if (const char* models = std::getenv("EARSHOT_WHISPER_MODELS")) {
    if (holds(std::filesystem::path(models) / name)) return std::filesystem::path(models) / name;
  }
  std::filesystem::path cache;
  if (const char* hub = std::getenv("HF_HUB_CACHE")) {
    cache = hub;
  } else if (const char* home = std::getenv("HF_HOME")) {
    cache = std::filesystem::path(home) / "hub";
  } else if (const char* user = std::getenv("HOME")) {
    cache = std::filesystem::path(user) / ".cache" / "huggingface" / "hub";
  }
  std::error_code code;
  for (const auto& snapshot :
       std::filesystem::directory_iterator(cache / ("models--" + name) / "snapshots", code)) {
    if (holds(snapshot.path())) return snapshot.path();
  }
  return std::nullopt;
}

inline nlohmann::json whisperFixture(const std::string& file) {
  std::ifstream in(kWhisperFixtures / file);
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace earshot::testing
