// The converted audio of a run that the decoder has not read yet: 16 kHz mono samples at
// their positions in the run's audio. Once the ring is full the oldest samples make room, so
// that memory stays bounded however far the decoder falls behind. Not thread-safe: its owner
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace earshot::speech {

class AudioRing {
 public:
  explicit AudioRing(std::size_t capacity);

  void write(const std::int16_t* samples, std::size_t count);
  // Moves up to `count` unread samples, oldest first, to the end of `out`.
  void read(std::size_t count, std::vector<std::int16_t>& out);
  // Moves the read position to `position`, within what the ring still holds: forward leaves
  // out the unread samples before it, backward reads again the samples after it.
  void moveTo(std::uint64_t position);

  // Positions count samples from the start of the run.
  std::uint64_t written() const { return written_; }
  std::uint64_t readPosition() const { return read_; }
  std::uint64_t unread() const { return written_ - read_; }
  // The unread samples after the furthest read so far: those that moveTo() gave back to be
  // read again are not among them.
  std::uint64_t neverRead() const { return written_ - furthest_; }
  // Samples that were overwritten before they were read.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::vector<std::int16_t> samples_;
  std::uint64_t written_ = 0;
  std::uint64_t read_ = 0;
  std::uint64_t furthest_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace earshot::speech
