#include "platform/sndfile/file_microphone.h"

#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <new>

#include "platform/stoppable_sleep.h"

namespace earshot {
namespace {

constexpr std::chrono::milliseconds kRealTimeStep{20};
// As much as the recogniser decodes at a time.
constexpr std::chrono::milliseconds kFastStep{100};

std::size_t framesIn(std::chrono::milliseconds step, double rate) {
  auto frames = static_cast<std::size_t>(rate * std::chrono::duration<double>(step).count());
  return frames > 0 ? frames : 1;
}

std::chrono::nanoseconds durationOf(std::uint64_t frames, double rate) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(frames * 1e9 / rate));
}

// The file opened for reading, or null with `why` saying what is wrong with it.
SNDFILE* openFile(const std::string& path, SF_INFO& info, std::string& why) {
  info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    why = sf_strerror(nullptr);
  } else if (info.channels <= 0 || info.samplerate <= 0) {
    why = "no audio in it";
    sf_close(file);
    file = nullptr;
  }
  return file;
}

}  // namespace

std::string FileMicrophone::problemWith(const std::string& path) {
  SF_INFO info;
  std::string why;
  SNDFILE* file = openFile(path, info, why);
  if (file != nullptr) sf_close(file);
  return why;
}

FileMicrophone::FileMicrophone(std::string path) : path_(std::move(path)), clock_(nullptr) {}

FileMicrophone::FileMicrophone(std::string path, AudioClock& clock, Settle settle)
    : path_(std::move(path)), clock_(&clock), settle_(std::move(settle)) {}

FileMicrophone::~FileMicrophone() {
  close();
}

MicrophoneStatus FileMicrophone::open(CaptureHandlers handlers) {
  if (thread_.joinable()) return MicrophoneStatus::ok;
  SF_INFO info;
  std::string why;
  file_ = openFile(path_, info, why);
  if (file_ == nullptr) {
    std::fprintf(stderr, "earshot: cannot read %s: %s\n", path_.c_str(), why.c_str());
    return MicrophoneStatus::none;
  }
  // libsndfile reads floating-point samples as integers unscaled, so that a full-scale 1.0
  // becomes 1 of 32767: those files are read as floats, full scale 1.0. Everything else
  // (integers, µ-law, A-law, and the coded formats, which libsndfile scales) as 16-bit.
  int subtype = info.format & SF_FORMAT_SUBMASK;
  bool floats = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
  // Coded samples out of range are clipped rather than wrapped around.
  sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  format_ = {static_cast<std::uint32_t>(info.channels), static_cast<double>(info.samplerate),
             floats ? SampleType::float32 : SampleType::int16};
  handlers_ = std::move(handlers);
  if (handlers_.format) handlers_.format(format_);
  thread_ = std::jthread([this](std::stop_token stop) { capture(stop); });
  return MicrophoneStatus::ok;
}

void FileMicrophone::close() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  thread_ = {};
  handlers_ = {};
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
}

void FileMicrophone::capture(std::stop_token stop) {
  try {
    if (clock_ != nullptr) {
      playFast(stop);
    } else {
      playInRealTime(stop);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the audio ends here.
    if (handlers_.change) handlers_.change(MicrophoneChange::ended);
  }
}

void FileMicrophone::playInRealTime(std::stop_token stop) {
  std::size_t step = framesIn(kRealTimeStep, format_.sampleRate);
  auto start = std::chrono::steady_clock::now();
  std::uint64_t played = 0;
  for (;;) {
    std::size_t frames = deliver(step);
    played += frames;
    if (frames < step) break;
    if (!sleepUntil(stop, start + durationOf(played, format_.sampleRate))) return;
  }
  if (handlers_.change) handlers_.change(MicrophoneChange::ended);
}

void FileMicrophone::playFast(std::stop_token stop) {
  std::size_t step = framesIn(kFastStep, format_.sampleRate);
  MonoTime start = clock_->monoNow();
  std::uint64_t elapsed = 0;  // frames of audio, and after its end of time without audio
  bool ended = false;
  if (!settle_(stop)) return;
  for (;;) {
    std::size_t frames = ended ? 0 : deliver(step);
    elapsed += ended ? step : frames;
    clock_->advanceTo(start + durationOf(elapsed, format_.sampleRate));
    if (!settleAndFire(stop)) return;
    if (!ended && frames < step) {
      ended = true;
      if (handlers_.change) handlers_.change(MicrophoneChange::ended);
      if (!settleAndFire(stop)) return;
    }
  }
}

bool FileMicrophone::settleAndFire(std::stop_token stop) {
  if (!settle_(stop)) return false;
  while (clock_->fireNextDue()) {
    if (!settle_(stop)) return false;
  }
  return true;
}

// A read error counts as the end of the file.
std::size_t FileMicrophone::deliver(std::size_t frames) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->format = format_;
  buffer->data.resize(frames * buffer->bytesPerFrame());
  sf_count_t read = format_.sampleType == SampleType::float32
                        ? sf_readf_float(file_, reinterpret_cast<float*>(buffer->data.data()),
                                         static_cast<sf_count_t>(frames))
                        : sf_readf_short(file_, reinterpret_cast<short*>(buffer->data.data()),
                                         static_cast<sf_count_t>(frames));
  if (read <= 0) return 0;
  auto count = static_cast<std::size_t>(read);
  buffer->data.resize(count * buffer->bytesPerFrame());
  if (handlers_.audio) handlers_.audio(std::move(buffer));
  return count;
}

}  // namespace earshot
