#include "platform/pulse/capture_sources.h"

#include <pulse/pulseaudio.h>

#include <cstdlib>

#include "platform/pulse/connection.h"

namespace earshot {
namespace {

struct Answer {
  std::string defaultName;
  std::vector<CaptureSource> sources;
  bool outOfMemory = false;
};

// Neither callback may let an exception unwind through libpulse.
void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* answer = static_cast<Answer*>(data);
  try {
    if (info != nullptr && info->default_source_name != nullptr) {
      answer->defaultName = info->default_source_name;
    }
  } catch (...) {
    answer->outOfMemory = true;
  }
}

void onSourceInfo(pa_context*, const pa_source_info* info, int last, void* data) {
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
    Answer answer;
    if (!connection.finish(pa_context_get_server_info(context, onServerInfo, &answer)) ||
        !connection.finish(pa_context_get_source_info_list(context, onSourceInfo, &answer)) ||
        answer.outOfMemory) {
      return std::nullopt;
    }
    const char* chosen = std::getenv("PULSE_SOURCE");
    std::string defaultName = chosen != nullptr && *chosen != '\0' ? chosen : answer.defaultName;
    for (CaptureSource& source : answer.sources) source.isDefault = source.name == defaultName;
    return std::move(answer.sources);
  } catch (...) {  // out of memory
    return std::nullopt;
  }
}

}  // namespace earshot
