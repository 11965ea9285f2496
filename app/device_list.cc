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
namespace {

// A name or description that is not UTF-8 cannot be written as JSON; that device is left out.
void print(const Event& device) {
  if (std::optional<std::string> line = encodeEvent(device)) {
    std::fputs((*line + "\n").c_str(), stdout);
  }
}

}  // namespace

int listDevices() {
  if (std::optional<std::vector<CaptureSource>> sources = listCaptureSources()) {
    for (const CaptureSource& source : *sources) {
      print(protocol::serverDevice(source.name, source.description, source.isDefault,
                                   source.isMonitor));
    }
    return 0;
  }
  std::optional<std::vector<AlsaDevice>> devices = alsaCaptureDevices();
  if (!devices || devices->empty()) {
    std::fputs("earshot: no sound server answers, and ALSA lists no capture device\n", stderr);
    return 1;
  }
  // A run without a device records from ALSA's "default" then.
  for (const AlsaDevice& alsa : *devices) {
    print(protocol::alsaDevice(alsa.name, alsa.description, alsa.name == "default"));
  }
  return 0;
}

}  // namespace earshot
