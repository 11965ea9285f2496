// Tells a file that is decoded faster than real time when it may go on: when everything its
// audio so far has caused is done. Any thread may call it; it must outlive the queues and the
// main loop it tracks.
//
// The rule: work is settled when the recogniser waits for more audio, no work is pending on
// the tracked queues and main loop (results, pause ticks, the stop command, and what they cause
// in turn), and nothing ran since the recogniser began to wait. Start-up counts as pending
// until the main loop runs. Each tracked item counts as done only once the lines it sent are
// written, so a partial result is never replaced by the next one while it waits for the writer.
// Then the same file gives the same lines at the same audio time on any machine, however the
// threads are scheduled, provided that every hop between threads goes through a tracked queue,
// the tracked main loop or the audio clock: a fast file run's platform (app/file_run.h) has no
// other queues, loop or clock to give.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/dispatch.h"

namespace earshot {

class Settling {
 public:
  // `waitForRecognizer` returns once the recogniser waits for more audio, having decoded what
  // it has and posted the results; `waitForOutput` once every line sent so far is written.
  Settling(std::function<void()> waitForRecognizer, std::function<void()> waitForOutput);
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;

  // A new serial queue whose work is counted.
  std::unique_ptr<Queue> makeQueue(std::string label);
  // The same loop, with its work counted; before any work is posted to it.
  std::unique_ptr<MainLoop> track(MainLoop& loop);

  // Returns true once everything is settled, or false as soon as `stop` is requested.
  bool settle(std::stop_token stop);

  // For the tracked queues and loop: before an item is handed on, and once it has run.
  void submitted();
  void ran();

 private:
  const std::function<void()> waitForRecognizer_;
  const std::function<void()> waitForOutput_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t pending_ = 0;
  std::uint64_t ran_ = 0;
};

}  // namespace earshot
