#include "platform/digital_silence.h"

#include <cstring>

namespace earshot {
namespace {

// Whether sample `i` of the buffer is zero; for floats, either zero (a sign is not sound).
bool isZero(const AudioBuffer& buffer, std::size_t i) {
  if (buffer.format.sampleType == SampleType::int16) {
    std::int16_t sample;
    std::memcpy(&sample, buffer.data.data() + i * sizeof sample, sizeof sample);
    return sample == 0;
  }
  std::uint32_t bits;
  std::memcpy(&bits, buffer.data.data() + i * sizeof bits, sizeof bits);
  return (bits & 0x7fffffffu) == 0;
}

// The frames of zeros at the buffer's end: all of them when it holds no sound. Read from the
// end, so that a buffer with sound in its last frame costs one frame's look.
std::size_t trailingSilentFrames(const AudioBuffer& buffer) {
  std::size_t channels = buffer.format.channelCount;
  std::size_t frames = buffer.frameCount();
  for (std::size_t sample = frames * channels; sample-- > 0;) {
    if (!isZero(buffer, sample)) return frames - (sample / channels + 1);
  }
  return frames;
}

}  // namespace

bool DigitalSilence::hear(const AudioBuffer& buffer) {
  arrivals_.fetch_add(1);
  std::size_t frames = buffer.frameCount();
  std::size_t silent = trailingSilentFrames(buffer);
  if (silent < frames) {
    silentFrames_ = silent;
    reported_ = false;
  } else {
    silentFrames_ += frames;
  }
  if (static_cast<double>(silentFrames_) < seconds_ * buffer.format.sampleRate) return false;
  return !reported_.exchange(true);
}

void DigitalSilence::reset() {
  arrivals_.fetch_add(1);
  silentFrames_ = 0;
  reported_ = false;
}

// A look long after the one before finds no audio because none could come: the process was
// stopped meanwhile (SIGSTOP), or starved, and its audio is on its way. The stall is measured
// afresh from there.
bool DigitalSilence::stalled(MonoTime now) {
  std::uint64_t arrivals = arrivals_.load();
  bool late = lastLook_ && secondsBetween(*lastLook_, now) >= seconds_ / 2;
  lastLook_ = now;
  if (!lastArrival_ || arrivals != arrivalsSeen_ || late) {
    arrivalsSeen_ = arrivals;
    lastArrival_ = now;
    return false;
  }
  if (secondsBetween(*lastArrival_, now) < seconds_) return false;
  return !reported_.exchange(true);
}

}  // namespace earshot
