// Fetches a model's files from the hub into its cache, as the hub's own tools do: each file is
// written as blobs/ETAG.incomplete, resumed from there when a download broke off, checked
// against the hub's SHA-256 when the ETag is one, renamed into blobs/ and then linked into the
// snapshot; refs/main names the snapshot once every file is there. A file is never used
// half-written. Blocks its caller; any one thread may call it, and several processes may
// download at once (a lock per file, the same the hub's tools take).
#pragma once

#include <string>
#include <vector>

#include "engines/hub/cache.h"
#include "engines/hub/progress.h"
#include "engines/hub/settings.h"

namespace earshot::hub {

struct DownloadResult {
  // The snapshot folder, which holds every required file.
  std::string folder{};
  // Why there is none: one line in earshot's words, without "earshot: " or a line feed.
  std::string failure{};

  bool ok() const { return failure.empty(); }
};

// Makes sure the cache holds `repo` (ORG/NAME) as main names it now: asks the hub for each
// file's metadata, downloads what is missing, and reports on `progress`. A required file the
// hub lacks fails the download; an optional one is left out. Offline (HF_HUB_OFFLINE), or when
// the hub cannot be reached, the cached copy is the answer if there is one.
DownloadResult downloadModel(const HubSettings& settings, const std::string& repo,
                             const std::vector<ModelFile>& files, ProgressReporter& progress);

}  // namespace earshot::hub
