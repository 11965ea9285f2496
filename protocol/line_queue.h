// The lines waiting for standard output, oldest first. A partial result's line replaces an
// unwritten partial of the same utterance, so that a host that reads late gets each utterance's
// latest text and every other line, in the order they were made, with memory bounded by the
// utterances rather than by their partials. Not thread-safe: its owner, the standard output
// writer, guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace earshot {

class LineQueue {
 public:
  void push(std::string line);
  // The unwritten partial of `utterance`, if any, is dropped and `line` goes to the back:
  // it follows every line made before it.
  void pushPartial(std::uint64_t utterance, std::string line);

  // The oldest line, taken off the queue; none when the queue is empty.
  std::optional<std::string> pop();
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string line;
    // The utterance whose partial result this is; none for every other line.
    std::optional<std::uint64_t> partialOf;
  };
  std::deque<Entry> entries_;
};

}  // namespace earshot
