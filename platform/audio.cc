/*
 * Derives frame size and count from a buffer's format; 16-bit stereo takes 4 bytes a frame.
 */
#include "platform/audio.h"

namespace earshot {

std::size_t AudioBuffer::bytesPerFrame() const {
  std::size_t sampleBytes = format.sampleType == SampleType::int16 ? 2 : 4;
  return sampleBytes * format.channelCount;
}

std::size_t AudioBuffer::frameCount() const {
  std::size_t frameBytes = bytesPerFrame();
  // Without channels a frame has 0 bytes, which must not become a divisor.
  return frameBytes == 0 ? 0 : data.size() / frameBytes;
}

}  // namespace earshot
