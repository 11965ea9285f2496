#include "protocol/line_queue.h"

#include <algorithm>
#include <utility>

namespace earshot {

void LineQueue::push(std::string line) {
  entries_.push_back({std::move(line), std::nullopt});
}

void LineQueue::pushPartial(std::uint64_t utterance, std::string line) {
  // There is at most one, and it is near the back: the lines after it are those made since.
  auto older = std::find_if(entries_.rbegin(), entries_.rend(),
                            [utterance](const Entry& e) { return e.partialOf == utterance; });
  if (older != entries_.rend()) entries_.erase(std::next(older).base());
  entries_.push_back({std::move(line), utterance});
}

std::optional<std::string> LineQueue::pop() {
  if (entries_.empty()) return std::nullopt;
  std::string line = std::move(entries_.front().line);
  entries_.pop_front();
  return line;
}

}  // namespace earshot
