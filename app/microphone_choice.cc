#include "app/microphone_choice.h"

#include <sys/resource.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/alsa/alsa_microphone.h"
#include "platform/alsa/alsa_names.h"
#include "platform/descriptor_limit.h"
#include "platform/pulse/microphone.h"

namespace earshot {
namespace {

// Names longer than this are cut short in a message.
constexpr std::size_t kMostQuotedBytes = 160;

// The device name in quotes, on one line whatever the setup line held.
std::string quoted(std::string_view name) {
  std::string text = "\"";
  for (char c : name.substr(0, kMostQuotedBytes)) {
    text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  return text + (name.size() > kMostQuotedBytes ? "...\"" : "\"");
}

// "; address space limited to N MB" when a limit is set: what a failure for want of memory
// usually comes from.
std::string addressSpaceLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "";
  return "; address space limited to " + std::to_string(limit.rlim_cur >> 20) + " MB";
}

// Where too few descriptors are allowed, that is named instead: it is why no device opened.
void explain(const std::string& why) {
  if (std::string shortage = descriptorShortage(); !shortage.empty()) {
    std::fprintf(stderr, "earshot: no microphone: %s\n", shortage.c_str());
    return;
  }
  std::fprintf(stderr, "earshot: %s; see earshot --list-devices\n", why.c_str());
}

// The sound server's source, or an ALSA device when no sound server answers; one line on
// standard error when neither gives a microphone.
class ChosenMicrophone final : public Microphone {
 public:
  explicit ChosenMicrophone(std::string device)
      : device_(std::move(device)),
        server_(isPlainAlsaName(device_) ? nullptr : makePulseMicrophone(device_)) {}

  MicrophoneStatus open(CaptureHandlers handlers) override {
    if (alsa_ != nullptr) return alsa_->open(std::move(handlers));
    std::string lead;
    if (server_ != nullptr) {
      MicrophoneStatus status = server_->open(handlers);
      if (status != MicrophoneStatus::none) return status;
      if (server_->serverAnswered()) {
        explain(device_.empty() ? "the sound server has no default source"
                                : "the sound server has no source " + quoted(device_));
        return status;
      }
      if (server_->serverHangs()) {
        explain("the sound server could not be reached (" + server_->failure() + ")");
        return status;
      }
      lead = server_->failure().empty() ? "no sound server answers, and "
                                        : "the sound server could not be reached (" +
                                              server_->failure() + addressSpaceLimit() + "), and ";
      server_.reset();
    }
    alsa_ = makeAlsaMicrophone(device_);
    MicrophoneStatus status = alsa_->open(std::move(handlers));
    if (status == MicrophoneStatus::none) {
      explain(lead + (device_.empty() ? "ALSA's default device cannot capture"
                                      : quoted(device_) + " is not an ALSA capture device"));
    }
    return status;
  }

  void close() override {
    if (server_ != nullptr) server_->close();
    if (alsa_ != nullptr) alsa_->close();
  }

 private:
  const std::string device_;
  std::unique_ptr<ServerMicrophone> server_;  // until it turns out that no server answers
  std::unique_ptr<Microphone> alsa_;          // from then on, or from the start for ALSA names
};

}  // namespace

std::unique_ptr<Microphone> chooseMicrophone(const std::string& device) {
  return std::make_unique<ChosenMicrophone>(device);
}

bool microphoneAllowed(const std::string& device) {
  return isPlainAlsaName(device) || soundServerAdmitsUs();
}

}  // namespace earshot
