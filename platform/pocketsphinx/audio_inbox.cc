/*
 * Collects buffers under the worker's shared mutex and wakes the worker only when there is enough
 * to decode or the audio ends.
 */
#include "platform/pocketsphinx/audio_inbox.h"

#include <utility>

namespace earshot::speech {

AudioInbox::AudioInbox(std::shared_ptr<WorkerSignal> signal) : signal_(std::move(signal)) {}

void AudioInbox::append(std::shared_ptr<const AudioBuffer> buffer) {
  if (!buffer) return;
  // A buffer without a rate wakes the worker at once, to fail there.
  double seconds = buffer->format.sampleRate > 0
                       ? static_cast<double>(buffer->frameCount()) / buffer->format.sampleRate
                       : kBatchSeconds;
  {
    std::lock_guard lock(signal_->mutex);
    if (ended_) return;
    buffers_.push_back(std::move(buffer));
    // Only the append that crosses the threshold notifies. With 40 ms buffers, the third brings
    // 0.12 s and wakes the worker; a fourth, before takeLocked() resets the sum, does not.
    bool wasBatch = hasNewsLocked();
    pendingSeconds_ += seconds;
    if (wasBatch || !hasNewsLocked()) return;
  }
  // Notified after unlocking, so the woken worker does not run straight into a held mutex.
  signal_->changed.notify_all();
}

void AudioInbox::end() {
  {
    std::lock_guard lock(signal_->mutex);
    if (ended_) return;
    ended_ = true;
  }
  signal_->changed.notify_all();
}

std::vector<std::shared_ptr<const AudioBuffer>> AudioInbox::takeLocked() {
  pendingSeconds_ = 0;
  return std::exchange(buffers_, {});
}

bool AudioInbox::claimLocked() {
  return !std::exchange(claimed_, true);
}

}  // namespace earshot::speech
