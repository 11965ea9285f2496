/*
 * Lists the sound server's capture sources, or ALSA's devices when the server gives no list, one
 * JSON line each through a shared printer.
 */
#include "app/device_list.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/alsa/alsa_names.h"
#include "platform/pulse/capture_sources.h"
#include "protocol/out.h"
#include "protocol/protocol.h"

namespace earshot {

void printListLine(const Event& line) {
  if (std::optional<std::string> text = encodeEvent(line)) {
    std::fputs((*text + "\n").c_str(), stdout);
  }
}

int listDevices() {
  // Tests for an answer, not for content: an empty list from the server prints nothing, skips ALSA
  // and returns 0.
  if (std::optional<std::vector<CaptureSource>> sources = listCaptureSources()) {
    for (const CaptureSource& source : *sources) {
      printListLine(protocol::serverDevice(source.name, source.description, source.isDefault,
                                           source.isMonitor));
    }
    return 0;
  }
  std::optional<std::vector<AlsaDevice>> devices = alsaCaptureDevices();
  // No list from ALSA and an empty one are reported alike.
  if (!devices || devices->empty()) {
    std::fputs("earshot: no sound server answers, and ALSA lists no capture device\n", stderr);
    return 1;
  }
  // A run without a device records from ALSA's "default" then.
  for (const AlsaDevice& alsa : *devices) {
    printListLine(protocol::alsaDevice(alsa.name, alsa.description, alsa.name == "default"));
  }
  return 0;
}

}  // namespace earshot
