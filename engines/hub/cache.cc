/*
 * Answers what the hub's cache on disk holds and builds the paths of its layout. A lookup checks
 * the repository name, takes the commit from refs/main, derives the snapshot folder and accepts it
 * when the required files are there; the listing turns folder names back into model names and puts
 * them through the same lookup. The code only reads, and a path that cannot be examined counts as
 * absent, since the file system queries take an error code instead of throwing.
 */
#include "engines/hub/cache.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace earshot::hub {
namespace {

namespace fs = std::filesystem;

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isNamePart(const std::string& part) {
  if (part.empty() || part.size() > 96) return false;
  if (!isWordCharacter(part.front()) || !isWordCharacter(part.back())) return false;
  // "--" stands for the slash in folder names: were "a--b/c" let through, its folder
  // models--a--b--c would read back as "a/b--c".
  if (part.find("--") != std::string::npos || part.find("..") != std::string::npos) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return isWordCharacter(c) || c == '-' || c == '.'; });
}

// "models--ORG--NAME" back to "ORG/NAME", not yet checked as a name; empty without "models--".
std::string modelNameOfFolder(const std::string& folder) {
  const std::string prefix = "models--";
  if (!folder.starts_with(prefix)) return "";
  std::string name = folder.substr(prefix.size());
  // Only the first "--" becomes a slash: "models--org--tiny" gives "org/tiny", while
  // "models--tiny" gives "tiny".
  if (std::size_t dashes = name.find("--"); dashes != std::string::npos) {
    name.replace(dashes, 2, "/");
  }
  return name;
}

// What refs/main of `repo` names; empty when there is no such ref.
std::string readMainRef(const HubSettings& settings, const std::string& repo) {
  std::ifstream ref(repoFolder(settings, repo) + "/refs/main");
  std::string commit;
  std::getline(ref, commit);
  // A ref that cannot be opened leaves `commit` empty and fails here too; the check also keeps
  // other text out of the snapshot path.
  return isLowerHex(commit, 40) ? commit : "";
}

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);  // follows the snapshot's link into blobs/
}

// The result points into `files` and is valid no longer than it; null also when the list is empty
// or all optional.
const ModelFile* firstMissing(const fs::path& folder, const std::vector<ModelFile>& files) {
  for (const ModelFile& file : files) {
    if (file.required && !isRegularFile(folder / file.name)) return &file;
  }
  return nullptr;
}

}  // namespace

bool isHubModelName(const std::string& name) {
  std::size_t slash = name.find('/');
  if (slash == std::string::npos) return isNamePart(name);
  // "a/b/c" splits into "a" and "b/c", and the second is refused because a part may not hold a
  // slash.
  return isNamePart(name.substr(0, slash)) && isNamePart(name.substr(slash + 1));
}

bool isModelFolder(const std::string& name) {
  // Decided by spelling alone, so "./gone" means a folder even when nothing is there.
  if (name.starts_with('/') || name.starts_with('.')) return true;
  std::error_code error;
  return !name.empty() && fs::is_directory(name, error);
}

std::optional<std::string> checkModelFolder(const std::string& folder,
                                            const std::vector<ModelFile>& files) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return "no model folder " + folder;
  if (const ModelFile* missing = firstMissing(folder, files)) {
    return "the model folder " + folder + " has no " + missing->name;
  }
  return std::nullopt;
}

bool isLowerHex(const std::string& text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string repoFolder(const HubSettings& settings, const std::string& repo) {
  std::string folder = "models--" + repo;
  if (std::size_t slash = folder.find('/'); slash != std::string::npos) {
    folder.replace(slash, 1, "--");
  }
  return settings.cacheFolder + "/" + folder;
}

std::string lockFolder(const HubSettings& settings, const std::string& repo) {
  return settings.cacheFolder + "/.locks/" +
         fs::path(repoFolder(settings, repo)).filename().string();
}

std::string snapshotFolder(const HubSettings& settings, const std::string& repo,
                           const std::string& commit) {
  return repoFolder(settings, repo) + "/snapshots/" + commit;
}

std::optional<std::string> findCachedModel(const HubSettings& settings, const std::string& repo,
                                           const std::vector<ModelFile>& files) {
  if (!isHubModelName(repo)) return std::nullopt;
  std::string commit = readMainRef(settings, repo);
  if (commit.empty()) return std::nullopt;
  std::string folder = snapshotFolder(settings, repo, commit);
  std::error_code error;
  // The folder test matters when no file is required: firstMissing alone would then accept a
  // snapshot that does not exist.
  if (!fs::is_directory(folder, error) || firstMissing(folder, files) != nullptr) {
    return std::nullopt;
  }
  return folder;
}

std::vector<CachedModel> listCachedModels(const HubSettings& settings,
                                          const std::vector<ModelFile>& files) {
  std::vector<CachedModel> models;
  std::error_code error;
  // A missing cache folder gives an empty list; an error further on ends the walk with the models
  // found so far.
  for (fs::directory_iterator entry(settings.cacheFolder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string name = modelNameOfFolder(entry->path().filename().string());
    if (name.empty()) continue;
    if (std::optional<std::string> folder = findCachedModel(settings, name, files)) {
      models.push_back({name, *folder});
    }
  }
  std::sort(models.begin(), models.end(),
            [](const CachedModel& a, const CachedModel& b) { return a.name < b.name; });
  return models;
}

}  // namespace earshot::hub
