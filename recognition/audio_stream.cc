/*
 * Turns captured buffers into decoder samples and hands them over under the shared lock. The
 * conversion runs before the lock is taken, so the decoding thread is not held up by it; samples,
 * gap positions and the failure flag then change together. Waiters are notified after the lock is
 * released.
 */
#include "recognition/audio_stream.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "speech/sample_rate.h"

namespace earshot::speech {
namespace {

// Said once per process: the user would want to know that words may be missing.
void sayAudioDropped() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::fprintf(stderr,
               "earshot: the recogniser fell %g s behind the microphone; the oldest audio was "
               "dropped\n",
               AudioStream::kKeptSeconds);
}

}  // namespace

AudioStream::AudioStream(std::shared_ptr<DecodingLock> lock)
    : lock_(std::move(lock)), ring_(static_cast<std::size_t>(kKeptSeconds * kSampleRate)) {}

void AudioStream::expect(const AudioFormat& format) {
  AudioBuffer empty;
  empty.format = format;
  converter_.convert(empty, converted_);
  converted_.clear();
}

void AudioStream::hear(const AudioBuffer& buffer) {
  converted_.clear();
  bool converted = converter_.convert(buffer, converted_);
  bool wake = false;
  bool dropped = false;
  {
    std::lock_guard lock(lock_->mutex);
    if (!converted) {
      conversionFailed_ = true;
      wake = true;
    } else {
      // The audio before a gap is decoded without waiting for a whole batch.
      if (buffer.afterGap) {
        // Recorded before this buffer's samples are written, so the gap lies exactly between the
        // old audio and the new.
        gaps_.push_back(ring_.written());
        wake = true;
      }
      if (!converted_.empty()) {
        std::uint64_t droppedBefore = ring_.dropped();
        // Only crossing the batch size wakes the thread: 1500 unread plus 160 makes 1660 and
        // notifies, the next 160 does not.
        bool batchWaiting = ring_.unread() >= kBatchSamples;
        ring_.write(converted_.data(), converted_.size());
        wake = wake || (!batchWaiting && ring_.unread() >= kBatchSamples);
        dropped = ring_.dropped() != droppedBefore;
      }
    }
  }
  if (wake) lock_->changed.notify_all();
  if (dropped) sayAudioDropped();
}

// With gaps at 1600 and 4800, position 1600 drops the first and returns 4800.
std::optional<std::uint64_t> AudioStream::gapAfterLocked(std::uint64_t position) {
  while (!gaps_.empty() && gaps_.front() <= position) gaps_.pop_front();
  if (gaps_.empty()) return std::nullopt;
  return gaps_.front();
}

bool AudioStream::takeConversionFailureLocked() {
  return std::exchange(conversionFailed_, false);
}

}  // namespace earshot::speech
