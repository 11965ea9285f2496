// The hub's cache on disk, laid out as the hub's own tools lay it out, so that each finds what
// the other fetched: CACHE/models--ORG--NAME/ holds blobs/ETAG (the files' contents),
// snapshots/COMMIT/FILE (relative symbolic links into ../../blobs) and refs/main (the commit
// that main named when it was fetched). Plain functions over the file system, safe on any
// thread; the downloader is the only writer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engines/hub/settings.h"

namespace earshot::hub {

// One file of a model: its name in the repository, and whether the model is usable without it.
struct ModelFile {
  std::string name;
  bool required = true;
};

struct CachedModel {
  std::string name;    // ORG/NAME as the hub names it
  std::string folder;  // its snapshot folder
};

// Whether `name` is a repository name the hub could have: NAME or ORG/NAME, each part letters,
// digits, '-', '_' and '.', not beginning or ending with '-' or '.', without "--" or "..".
// Anything else is refused before it becomes part of a path or an address.
bool isHubModelName(const std::string& name);

// Whether `name` means a folder on this machine rather than a model on the hub: a path
// beginning with '/' or '.', or any name of an existing folder (a folder wins over the hub,
// as with the hub's own tools).
bool isModelFolder(const std::string& name);

// What is wrong with `folder` as a model: it is not a folder, or lacks a required file (one
// line, no "earshot: "); nothing when every required file is there.
std::optional<std::string> checkModelFolder(const std::string& folder,
                                            const std::vector<ModelFile>& files);

// The snapshot folder of `repo` that refs/main names, when every required file is in it.
// Reads the disk only.
std::optional<std::string> findCachedModel(const HubSettings& settings, const std::string& repo,
                                           const std::vector<ModelFile>& files);

// Every model in the cache whose main snapshot holds every required file, sorted by name.
std::vector<CachedModel> listCachedModels(const HubSettings& settings,
                                          const std::vector<ModelFile>& files);

// The layout's paths, for the downloader.
std::string repoFolder(const HubSettings& settings, const std::string& repo);
std::string lockFolder(const HubSettings& settings, const std::string& repo);
std::string snapshotFolder(const HubSettings& settings, const std::string& repo,
                           const std::string& commit);

// Whether `text` is `length` lower-case hexadecimal digits, as a commit (40) or a SHA-256 (64)
// that the hub names.
bool isLowerHex(const std::string& text, std::size_t length);

}  // namespace earshot::hub
