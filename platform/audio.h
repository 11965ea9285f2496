// The audio input service: an engine whose input node delivers the default microphone's audio
// to a tap, as buffers with shared ownership. The Listener owns its engine; the tap handler
// runs on the engine's capture thread. The real engine is on PulseAudio (platform/pulse/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace earshot {

enum class SampleType { int16, float32 };

// A capture format. No usable microphone shows as 0 channels or a rate of 0.
struct AudioFormat {
  std::uint32_t channelCount = 0;
  double sampleRate = 0;
  SampleType sampleType = SampleType::float32;
};

// One captured stretch of interleaved PCM in `format`; immutable once delivered.
struct AudioBuffer {
  AudioFormat format;
  std::vector<std::byte> data;

  std::size_t bytesPerFrame() const;
  std::size_t frameCount() const;
};

using TapHandler = std::function<void(std::shared_ptr<const AudioBuffer>)>;

class InputNode {
 public:
  virtual ~InputNode() = default;
  virtual AudioFormat outputFormat(int bus) = 0;
  virtual void installTap(int bus, std::uint32_t bufferSize, AudioFormat format,
                          TapHandler handler) = 0;
  virtual void removeTap(int bus) = 0;
};

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  // The same node on every call.
  virtual InputNode& inputNode() = 0;
  virtual void prepare() = 0;
  // False when capture cannot start.
  virtual bool start() = 0;
  // Once stop() returns, the tap handler is not called again.
  virtual void stop() = 0;
};

}  // namespace earshot
