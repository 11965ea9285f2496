// Captured audio and the microphone that delivers it. A Microphone is owned by the Listener;
// its handlers run on the microphone's capture thread, which only hands the audio on.
// The real microphone is on PulseAudio (platform/pulse/); the listener's tests use a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace earshot {

enum class SampleType { int16, float32 };

struct AudioFormat {
  std::uint32_t channelCount = 0;
  double sampleRate = 0;
  SampleType sampleType = SampleType::float32;
};

// One captured stretch of interleaved PCM in `format`; immutable once delivered.
struct AudioBuffer {
  AudioFormat format;
  std::vector<std::byte> data;
  // Audio was lost just before this buffer (an overrun, or earshot stopped for longer than the
  // sound server holds its audio): it does not follow the buffer before in time.
  bool afterGap = false;

  std::size_t bytesPerFrame() const;
  std::size_t frameCount() const;
};

// How opening went: capturing, no microphone to be had, a microphone that would not start,
// or a sound server that refuses this program.
enum class MicrophoneStatus { ok, none, busy, denied };

// What happens to a microphone after it opened. `gone`: lost, and not back within the time
// that a restarting sound server needs; capture has ended for good. `exhausted`: the audio has
// come to its end (a file, read to its last frame), after its last buffer; nothing more comes.
enum class MicrophoneChange { lost, restored, gone, exhausted };

struct CaptureHandlers {
  // Once, before the first buffer: the format that every buffer will come in. Before open()
  // returns ok, on the caller's thread; or, for a source whose format shows only once its
  // bytes come (a sound file on a FIFO), on the capture thread.
  std::function<void(const AudioFormat&)> format;
  std::function<void(std::shared_ptr<const AudioBuffer>)> audio;
  std::function<void(MicrophoneChange)> change;
};

class Microphone {
 public:
  // Closes the microphone if it is open.
  virtual ~Microphone() = default;
  // Starts capture (from the default source unless the microphone was made for another). The
  // handlers are called on the capture thread (`format` as it says) until close() returns.
  virtual MicrophoneStatus open(CaptureHandlers handlers) = 0;
  // Once close() returns, no handler is called again. Not from inside a handler.
  virtual void close() = 0;
};

}  // namespace earshot
