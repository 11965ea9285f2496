/*
 * Keeps each sample at its position modulo the capacity, while the counters hold positions that
 * are never wrapped to it. Every method leaves read_ within the last capacity samples written, and
 * furthest_ no lower than read_.
 */
#include "recognition/audio_ring.h"

#include <algorithm>

namespace earshot::speech {

// At least one slot, since positions are taken modulo the size.
AudioRing::AudioRing(std::size_t capacity) : samples_(std::max<std::size_t>(capacity, 1)) {}

void AudioRing::write(const std::int16_t* samples, std::size_t count) {
  const std::size_t capacity = samples_.size();
  // Only the tail of an oversized block can survive; the skipped part still counts as written.
  if (count > capacity) {
    samples += count - capacity;
    written_ += count - capacity;
    count = capacity;
  }
  for (std::size_t i = 0; i < count; ++i) samples_[(written_ + i) % capacity] = samples[i];
  written_ += count;
  if (written_ - read_ > capacity) {
    // With capacity 4, written_ 10 and read_ 3, dropped_ grows by 3 and read_ becomes 6.
    dropped_ += written_ - capacity - read_;
    read_ = written_ - capacity;
    furthest_ = std::max(furthest_, read_);
  }
}

void AudioRing::read(std::size_t count, std::vector<std::int16_t>& out) {
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, unread()));
  const std::size_t capacity = samples_.size();
  out.reserve(out.size() + count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(samples_[(read_ + i) % capacity]);
  read_ += count;
  furthest_ = std::max(furthest_, read_);
}

void AudioRing::moveTo(std::uint64_t position) {
  // The min keeps the unsigned subtraction from wrapping before the ring has filled.
  std::uint64_t oldest = written_ - std::min<std::uint64_t>(written_, samples_.size());
  read_ = std::clamp(position, oldest, written_);
  furthest_ = std::max(furthest_, read_);
}

}  // namespace earshot::speech
