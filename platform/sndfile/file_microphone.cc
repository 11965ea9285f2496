#include "platform/sndfile/file_microphone.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/stoppable_sleep.h"
#include "base/text.h"
#include "platform/sndfile/pipe_relay.h"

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

// A FIFO or a device, which is read through a relay (opening it waits for a writer).
bool isStream(const std::string& path) {
  struct stat about;
  return ::stat(path.c_str(), &about) == 0 && !S_ISREG(about.st_mode) && !S_ISDIR(about.st_mode);
}

// What a file that libsndfile cannot open is, in earshot's words.
constexpr const char* kNotSound =
    "not a sound file that earshot reads (WAV, FLAC, Ogg, MP3, CAF, AIFF, ...)";

// sf_open(), with standard error closed meanwhile: libsndfile's MP3 decoder writes its notes on
// a file that is not one straight there ("Note: Illegal Audio-MPEG-Header").
SNDFILE* openQuietly(const std::string& path, SF_INFO* info) {
  std::fflush(stderr);
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && devNull >= 0) ::dup2(devNull, 2);
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, info);
  if (saved >= 0 && devNull >= 0) ::dup2(saved, 2);
  if (devNull >= 0) ::close(devNull);
  if (saved >= 0) ::close(saved);
  return file;
}

}  // namespace

std::string FileMicrophone::problemWith(const std::string& path) {
  struct stat about;
  if (::stat(path.c_str(), &about) != 0) return std::strerror(errno);
  if (S_ISDIR(about.st_mode)) return "it is a directory";
  if (!S_ISREG(about.st_mode)) return {};  // a stream, read as its bytes come
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return std::strerror(errno);
  } else {
    ::close(fd);
  }
  if (about.st_size == 0) return "it is empty";
  SF_INFO info{};
  SNDFILE* file = openQuietly(path, &info);
  if (file == nullptr) return kNotSound;
  sf_close(file);
  return info.channels <= 0 || info.samplerate <= 0 ? "no audio in it" : "";
}

void FileMicrophone::reportUnreadable(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "earshot: cannot read %s: %s\n", text::printable(path).c_str(), why.c_str());
}

FileMicrophone::FileMicrophone(std::string path) : path_(std::move(path)), clock_(nullptr) {}

FileMicrophone::FileMicrophone(std::string path, AudioClock& clock, Settle settle)
    : path_(std::move(path)), clock_(&clock), settle_(std::move(settle)) {}

FileMicrophone::~FileMicrophone() {
  close();
}

MicrophoneStatus FileMicrophone::open(CaptureHandlers handlers) {
  if (thread_.joinable()) return MicrophoneStatus::ok;
  if (isStream(path_)) {
    // A FIFO or a device: opened without waiting for a writer, and read through a relay, so
    // that a stop ends the wait for its first bytes as well as any later one.
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      reportUnreadable(path_, std::strerror(errno));
      return MicrophoneStatus::none;
    }
    relay_ = std::make_unique<PipeRelay>(fd);
    handlers_ = std::move(handlers);
    thread_ = std::jthread([this](std::stop_token stop) { capture(stop); });
    return MicrophoneStatus::ok;
  }
  SF_INFO info{};
  file_ = openQuietly(path_, &info);
  if (!accept(info)) {
    close();
    return MicrophoneStatus::none;
  }
  handlers_ = std::move(handlers);
  if (handlers_.format) handlers_.format(format_);
  thread_ = std::jthread([this](std::stop_token stop) { capture(stop); });
  return MicrophoneStatus::ok;
}

bool FileMicrophone::accept(const SF_INFO& info) {
  if (file_ == nullptr || info.channels <= 0 || info.samplerate <= 0) {
    reportUnreadable(path_, file_ == nullptr ? kNotSound : "no audio in it");
    return false;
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
  return true;
}

// On the capture thread: the file's header, from the relay; false when it has none, or when a
// stop ended the wait for it.
bool FileMicrophone::openRelayed(std::stop_token stop) {
  SF_INFO info{};
  if (relay_->readEnd() >= 0) file_ = sf_open_fd(relay_->readEnd(), SFM_READ, &info, SF_TRUE);
  if (stop.stop_requested() || !accept(info)) return false;
  if (handlers_.format) handlers_.format(format_);
  return true;
}

void FileMicrophone::close() {
  if (thread_.joinable()) {
    thread_.request_stop();
    if (relay_ != nullptr) relay_->stop();
    thread_.join();
  }
  thread_ = {};
  relay_.reset();
  handlers_ = {};
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
}

void FileMicrophone::capture(std::stop_token stop) {
  try {
    if (file_ == nullptr && !openRelayed(stop)) {
      if (!stop.stop_requested() && handlers_.change) handlers_.change(MicrophoneChange::gone);
      return;
    }
    if (clock_ != nullptr) {
      playFast(stop);
    } else {
      playInRealTime(stop);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the audio ends here.
    if (handlers_.change) handlers_.change(MicrophoneChange::exhausted);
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
  // A relay stopped by close() ends the audio early; that is no end of the file.
  if (!stop.stop_requested() && handlers_.change) handlers_.change(MicrophoneChange::exhausted);
}

void FileMicrophone::playFast(std::stop_token stop) {
  std::size_t step = framesIn(kFastStep, format_.sampleRate);
  MonoTime start = clock_->monoNow();
  std::uint64_t elapsed = 0;  // frames of audio, and after its end of time without audio
  bool ended = false;
  if (!settle_(stop)) return;
  for (;;) {
    std::shared_ptr<AudioBuffer> buffer = ended ? nullptr : read(step);
    std::size_t frames = buffer ? buffer->frameCount() : 0;
    elapsed += ended ? step : frames;
    // The clock shows the step's end before its audio is handed on: whatever the audio causes
    // then happens at that time, even when the listener gets to it before this thread goes on.
    clock_->advanceTo(start + durationOf(elapsed, format_.sampleRate));
    if (buffer && handlers_.audio) handlers_.audio(std::move(buffer));
    if (!settleAndFire(stop)) return;
    if (!ended && frames < step) {
      ended = true;
      if (handlers_.change) handlers_.change(MicrophoneChange::exhausted);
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

std::size_t FileMicrophone::deliver(std::size_t frames) {
  std::shared_ptr<AudioBuffer> buffer = read(frames);
  if (!buffer) return 0;
  std::size_t count = buffer->frameCount();
  if (handlers_.audio) handlers_.audio(std::move(buffer));
  return count;
}

// A read error counts as the end of the file.
std::shared_ptr<AudioBuffer> FileMicrophone::read(std::size_t frames) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->format = format_;
  buffer->data.resize(frames * buffer->bytesPerFrame());
  sf_count_t read = format_.sampleType == SampleType::float32
                        ? sf_readf_float(file_, reinterpret_cast<float*>(buffer->data.data()),
                                         static_cast<sf_count_t>(frames))
                        : sf_readf_short(file_, reinterpret_cast<short*>(buffer->data.data()),
                                         static_cast<sf_count_t>(frames));
  if (read <= 0) return nullptr;
  buffer->data.resize(static_cast<std::size_t>(read) * buffer->bytesPerFrame());
  return buffer;
}

}  // namespace earshot
