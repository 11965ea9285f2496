/*
 * Asks the server for its sources, then for the default one, and marks the match. Both answers
 * arrive through callbacks that run on the calling thread while the connection drives its loop, so
 * the local results are filled by the time each wait returns. A failed connection or a lack of
 * memory gives nothing rather than a partial list.
 */
#include "platform/pulse/capture_sources.h"

#include <pulse/pulseaudio.h>

#include "platform/pulse/connection.h"
#include "platform/pulse/default_source.h"

namespace earshot {
namespace {

struct Answer {
  std::vector<CaptureSource> sources;
  bool outOfMemory = false;
};

// The callback must not let an exception unwind through libpulse.

void onSourceInfo(pa_context*, const pa_source_info* info, int last, void* data) {
  // After the last source libpulse calls once more, with a nonzero `last` and no source.
  if (last != 0 || info == nullptr) return;
  auto* answer = static_cast<Answer*>(data);
  try {
    answer->sources.push_back({
        .name = info->name != nullptr ? info->name : "",
        .description = info->description != nullptr ? info->description : "",
        .isMonitor = info->monitor_of_sink != PA_INVALID_INDEX,
    });
  } catch (...) {
    answer->outOfMemory = true;
  }
}

}  // namespace

std::optional<std::vector<CaptureSource>> listCaptureSources() {
  try {
    PulseConnection connection;
    pa_context* context = connection.context();
    if (!connection.waitUntilReady()) return std::nullopt;
    auto complete = [&](pa_operation* operation) { return connection.complete(operation); };
    Answer answer;
    if (!complete(pa_context_get_source_info_list(context, onSourceInfo, &answer)) ||
        answer.outOfMemory) {
      return std::nullopt;
    }
    std::string defaultName = defaultSourceName(context, complete);
    for (CaptureSource& source : answer.sources) {
      // When no default is known, nothing is marked, not even a source with an empty name.
      source.isDefault = !defaultName.empty() && source.name == defaultName;
    }
    return std::move(answer.sources);
  } catch (...) {  // out of memory
    return std::nullopt;
  }
}

}  // namespace earshot
