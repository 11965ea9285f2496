#include "app/microphone_choice.h"

#include <string_view>
#include <utility>

#include "platform/alsa/alsa_microphone.h"
#include "platform/pulse/capture_sources.h"
#include "platform/pulse/microphone.h"

namespace earshot {
namespace {

bool isAlsaName(std::string_view device) {
  return device == "default" || device.starts_with("hw:") || device.starts_with("plughw:");
}

// The sound server's source, or the ALSA device of the same name when the source gives none
// because no server answers. Asking whether one answers costs a connection, so it is asked only
// then.
class ServerOrAlsa final : public Microphone {
 public:
  explicit ServerOrAlsa(std::string device)
      : device_(std::move(device)), chosen_(makePulseMicrophone(device_)) {}

  MicrophoneStatus open(CaptureHandlers handlers) override {
    MicrophoneStatus status = chosen_->open(handlers);
    if (status != MicrophoneStatus::none || listCaptureSources()) return status;
    chosen_ = makeAlsaMicrophone(device_);
    return chosen_->open(std::move(handlers));
  }

  void close() override { chosen_->close(); }

 private:
  const std::string device_;
  std::unique_ptr<Microphone> chosen_;
};

}  // namespace

std::unique_ptr<Microphone> chooseMicrophone(const std::string& device) {
  if (isAlsaName(device)) return makeAlsaMicrophone(device);
  return std::make_unique<ServerOrAlsa>(device);
}

}  // namespace earshot
