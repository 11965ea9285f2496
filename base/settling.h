// Tells a file that is decoded faster than real time when it may go on: when everything its
// audio so far has caused is done. That is when the recogniser waits for more audio and no work
// is pending on the tracked queues and main loop (results, pause ticks, the stop command, and
// what they cause in turn); start-up counts as pending until the main loop runs. Then the same
// file gives the same results at the same audio time on any machine. Queues and the main loop
// must be tracked before any work is submitted to them; the object must outlive them. Any
// thread may call it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/dispatch.h"

namespace earshot {

class Settling {
 public:
  // `waitForRecognizer` returns once the recogniser waits for more audio, having decoded what
  // it has and posted the results.
  explicit Settling(std::function<void()> waitForRecognizer);
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;

  // The same queue or loop, with its work counted.
  std::unique_ptr<Queue> track(std::unique_ptr<Queue> queue);
  std::unique_ptr<MainLoop> track(MainLoop& loop);

  // Returns true once everything is settled, or false as soon as `stop` is requested.
  bool settle(std::stop_token stop);

  // For the tracked queues and loop.
  void submitted();
  void ran();

 private:
  const std::function<void()> waitForRecognizer_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t pending_ = 0;
  std::uint64_t ran_ = 0;
};

}  // namespace earshot
