#include "platform/pulse/default_source.h"

#include <cstdlib>

namespace earshot {

std::string defaultSourceName(pa_context* context, const CompleteOperation& complete) {
  const char* chosen = std::getenv("PULSE_SOURCE");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  // The callback must not let an exception unwind through libpulse.
  auto onServerInfo = [](pa_context*, const pa_server_info* info, void* data) {
    try {
      if (info != nullptr && info->default_source_name != nullptr) {
        *static_cast<std::string*>(data) = info->default_source_name;
      }
    } catch (...) {
      // Out of memory: no name, so no default source.
    }
  };
  std::string name;
  if (!complete(pa_context_get_server_info(context, onServerInfo, &name))) return {};
  return name;
}

}  // namespace earshot
