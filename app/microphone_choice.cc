#include "app/microphone_choice.h"

#include <string_view>
#include <utility>

#include "platform/alsa/alsa_microphone.h"
#include "platform/pulse/microphone.h"

namespace earshot {
namespace {

bool isAlsaName(std::string_view device) {
  return device == "default" || device.starts_with("hw:") || device.starts_with("plughw:");
}

// The sound server's source, or the ALSA device of the same name when the source gives none
// because no sound server answers.
class ServerOrAlsa final : public Microphone {
 public:
  explicit ServerOrAlsa(std::string device)
      : device_(std::move(device)), server_(makePulseMicrophone(device_)) {}

  MicrophoneStatus open(CaptureHandlers handlers) override {
    if (server_ != nullptr) {
      MicrophoneStatus status = server_->open(handlers);
      if (status != MicrophoneStatus::none || server_->serverAnswered()) return status;
      server_.reset();
      alsa_ = makeAlsaMicrophone(device_);
    }
    return alsa_->open(std::move(handlers));
  }

  void close() override {
    if (server_ != nullptr) {
      server_->close();
    } else {
      alsa_->close();
    }
  }

 private:
  const std::string device_;
  std::unique_ptr<ServerMicrophone> server_;  // until it turns out that no server answers
  std::unique_ptr<Microphone> alsa_;          // from then on
};

}  // namespace

std::unique_ptr<Microphone> chooseMicrophone(const std::string& device) {
  if (isAlsaName(device)) return makeAlsaMicrophone(device);
  return std::make_unique<ServerOrAlsa>(device);
}

}  // namespace earshot
