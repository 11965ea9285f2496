#include "platform/alsa/alsa_microphone.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <utility>

#include "base/stoppable_sleep.h"
#include "platform/alsa/alsa_names.h"
#include "platform/alsa/quiet_errors.h"

namespace earshot {
namespace {

// These three are requests; the device settles on the nearest values it has. At 16000 Hz a period
// is 320 frames and the buffer holds ten of them, which is the slack for a slow audio handler.
constexpr unsigned kPreferredRate = 16000;
constexpr unsigned kPeriodMicroseconds = 20000;
constexpr unsigned kBufferMicroseconds = 200000;
// How long one wait for audio may take before the capture thread looks whether to stop.
constexpr int kWaitMilliseconds = 100;

MicrophoneStatus statusFor(int error) {
  switch (error) {
    case -EBUSY:
    case -EAGAIN:
      return MicrophoneStatus::busy;
    case -EACCES:
    case -EPERM:
      return MicrophoneStatus::denied;
    default:
      return MicrophoneStatus::none;
  }
}

}  // namespace

std::unique_ptr<Microphone> makeAlsaMicrophone(const std::string& device) {
  return std::make_unique<AlsaMicrophone>(device);
}

AlsaMicrophone::AlsaMicrophone(std::string device)
    : device_(device.empty() ? "default" : std::move(device)) {}

AlsaMicrophone::~AlsaMicrophone() {
  close();
}

MicrophoneStatus AlsaMicrophone::open(CaptureHandlers handlers) {
  // joinable() stays true after the thread has returned by itself, so a microphone that is gone
  // needs close() before open() can start it again.
  if (thread_.joinable()) return MicrophoneStatus::ok;
  silenceAlsaErrors();
  // A name that could make a plugin write a file or run a command never reaches ALSA.
  if (!mayOpenAlsaDevice(device_)) return MicrophoneStatus::none;
  if (int error = openDevice(); error < 0) return statusFor(error);
  handlers_ = std::move(handlers);
  if (handlers_.format) handlers_.format(format_);
  thread_ = std::jthread([this](std::stop_token stop) { capture(stop); });
  return MicrophoneStatus::ok;
}

void AlsaMicrophone::close() {
  // The join comes first because the thread uses both the handlers and the device. A thread inside
  // snd_pcm_wait notices the stop when that wait ends, at most 100 ms later.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  thread_ = {};
  handlers_ = {};
  closeDevice();
}

// Serves both open() and reopen(). Every failing path leaves pcm_ null, so a caller may simply try
// again, and format_ changes only on success.
int AlsaMicrophone::openDevice() {
  int error = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_CAPTURE, 0);
  if (error < 0) {
    pcm_ = nullptr;
    return error;
  }
  snd_pcm_hw_params_t* params;
  snd_pcm_hw_params_alloca(&params);
  unsigned channels = 0, rate = kPreferredRate, period = kPeriodMicroseconds,
           buffer = kBufferMicroseconds;
  snd_pcm_format_t format = SND_PCM_FORMAT_S16_LE;
  snd_pcm_uframes_t periodFrames = 0;
  if ((error = snd_pcm_hw_params_any(pcm_, params)) < 0 ||
      (error = snd_pcm_hw_params_set_access(pcm_, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (error = snd_pcm_hw_params_set_rate_resample(pcm_, params, 0)) < 0) {
    closeDevice();
    return error;
  }
  if (snd_pcm_hw_params_set_format(pcm_, params, format) < 0) {
    format = SND_PCM_FORMAT_FLOAT_LE;
    if ((error = snd_pcm_hw_params_set_format(pcm_, params, format)) < 0) {
      closeDevice();
      return error;
    }
  }
  // Each call narrows what the next can choose from, so the order is a ranking: fewest channels,
  // then rate, then timing. If one channel is offered at 44100 and 48000 Hz, the result is mono at
  // 44100, the nearer to 16000.
  if ((error = snd_pcm_hw_params_set_channels_first(pcm_, params, &channels)) < 0 ||
      (error = snd_pcm_hw_params_set_rate_near(pcm_, params, &rate, nullptr)) < 0 ||
      (error = snd_pcm_hw_params_set_period_time_near(pcm_, params, &period, nullptr)) < 0 ||
      (error = snd_pcm_hw_params_set_buffer_time_near(pcm_, params, &buffer, nullptr)) < 0 ||
      (error = snd_pcm_hw_params(pcm_, params)) < 0 ||
      (error = snd_pcm_hw_params_get_period_size(params, &periodFrames, nullptr)) < 0 ||
      (error = snd_pcm_prepare(pcm_)) < 0) {
    closeDevice();
    return error;
  }
  format_ = {channels, static_cast<double>(rate),
             format == SND_PCM_FORMAT_S16_LE ? SampleType::int16 : SampleType::float32};
  // A period of 0 would make every read ask for no frames.
  periodFrames_ = periodFrames > 0 ? periodFrames : 1;
  return 0;
}

void AlsaMicrophone::closeDevice() {
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

// Audio lost on the way (an overrun, a suspend, a failed allocation, a device reopened) marks
// the next buffer as following a gap.
void AlsaMicrophone::capture(std::stop_token stop) {
  bool lost = false;
  while (!stop.stop_requested()) {
    int ready = snd_pcm_wait(pcm_, kWaitMilliseconds);
    snd_pcm_sframes_t frames = 0;
    if (ready > 0) {
      try {
        auto buffer = std::make_shared<AudioBuffer>();
        buffer->format = format_;
        buffer->data.resize(periodFrames_ * buffer->bytesPerFrame());
        frames = snd_pcm_readi(pcm_, buffer->data.data(), periodFrames_);
        if (frames > 0) {
          buffer->data.resize(static_cast<std::size_t>(frames) * buffer->bytesPerFrame());
          buffer->afterGap = std::exchange(lost, false);
          if (handlers_.audio) handlers_.audio(std::move(buffer));
        }
      } catch (const std::bad_alloc&) {
        // This stretch of audio is lost; the next one may fare better.
        lost = true;
      }
    }
    int error = ready < 0 ? ready : frames < 0 ? static_cast<int>(frames) : 0;
    if (error < 0 && error != -EINTR) lost = true;
    // An overrun (the capture thread was late, or earshot stopped) or a suspend: the device
    // recovers in place.
    if (error < 0 && snd_pcm_recover(pcm_, error, 1) < 0 && !reopen(stop)) return;
  }
}

// Runs on the capture thread. The handler hears `lost`, then `restored` or `gone`, but nothing
// further when a stop ends the attempt.
bool AlsaMicrophone::reopen(std::stop_token stop) {
  if (handlers_.change) handlers_.change(MicrophoneChange::lost);
  closeDevice();
  // The deadline is checked before each pause, so 30 s with 500 ms pauses allows about 60
  // attempts. The steady clock keeps changes of the wall clock out of it.
  auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(kGiveUpSeconds);
  while (std::chrono::steady_clock::now() < giveUpAt) {
    auto pauseEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryMilliseconds);
    if (!sleepUntil(stop, pauseEnd)) return false;
    // A device that comes back in another format still works: every buffer carries its own.
    if (openDevice() < 0) continue;
    if (handlers_.change) handlers_.change(MicrophoneChange::restored);
    return true;
  }
  if (handlers_.change) handlers_.change(MicrophoneChange::gone);
  return false;
}

}  // namespace earshot
