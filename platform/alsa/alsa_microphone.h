// The microphone on ALSA directly, for machines where no sound server runs: the "default"
// device or a named one ("hw:1,0", "plughw:1"), read on a capture thread of its own. A device
// that fails while open is reopened every kRetryMilliseconds for up to kGiveUpSeconds, and is
// gone after that. Its owner may call open() and close() from any thread but the capture
// thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/audio.h"

struct _snd_pcm;

namespace earshot {

class AlsaMicrophone final : public Microphone {
 public:
  static constexpr int kGiveUpSeconds = 30;
  static constexpr int kRetryMilliseconds = 500;

  // An empty name means ALSA's "default" device.
  explicit AlsaMicrophone(std::string device = {});
  ~AlsaMicrophone() override;
  AlsaMicrophone(const AlsaMicrophone&) = delete;
  AlsaMicrophone& operator=(const AlsaMicrophone&) = delete;

  // Records in the device's own rate and channel count (the fewest channels, the rate nearest
  // 16 kHz that it has without resampling), as 16-bit or else float samples. A device that
  // does not exist gives none, one that another program holds busy, one this user may not open
  // denied. A name that is neither plain nor listed by ALSA (see mayOpenAlsaDevice) gives none
  // without reaching ALSA.
  MicrophoneStatus open(CaptureHandlers handlers) override;
  void close() override;

 private:
  // Opens and configures the device; 0 or a negative error number.
  int openDevice();
  void closeDevice();
  void capture(std::stop_token stop);
  // Reopens a failed device; false when it is gone for good or stop is requested.
  bool reopen(std::stop_token stop);

  const std::string device_;
  _snd_pcm* pcm_ = nullptr;
  AudioFormat format_;
  std::size_t periodFrames_ = 0;
  CaptureHandlers handlers_;  // the capture thread's while it runs
  std::jthread thread_;
};

// A microphone on the ALSA device `device`, or on "default" when it is empty.
std::unique_ptr<Microphone> makeAlsaMicrophone(const std::string& device = {});

}  // namespace earshot
