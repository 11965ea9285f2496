/*
 * Drives a libpulse mainloop by hand, so its callbacks run inside the waits, on the calling
 * thread. The constructor only starts connecting; both waits then turn the loop until their
 * condition holds, the context fails or the time is up. If setup failed, they return false without
 * touching a null loop or context.
 */
#include "platform/pulse/connection.h"

#include <chrono>

#include "platform/pulse/quiet_log.h"

namespace earshot {

PulseConnection::PulseConnection() {
  silenceLibpulseLog();
  loop_ = pa_mainloop_new();
  if (loop_ == nullptr) return;
  context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
  connectStarted_ = context_ != nullptr &&
                    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

PulseConnection::~PulseConnection() {
  // The context works through the loop's API, so it must go before the loop.
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_mainloop_free(loop_);
}

bool PulseConnection::waitUntilReady() {
  return runUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
}

bool PulseConnection::complete(pa_operation* operation) {
  if (operation == nullptr) return false;
  bool done = runUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  // A late answer must not reach its callback's data once the caller has moved on.
  pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return done;
}

int PulseConnection::error() const {
  return context_ != nullptr ? pa_context_errno(context_) : PA_OK;
}

// Runs the loop until `done` holds, for at most kAnswerTimeout.
bool PulseConnection::runUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kAnswerTimeout);
  // `connectStarted_` is tested first because `done` may read a context that is null.
  while (connectStarted_ && !done()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline covers the whole wait, not each poll: 1.5 s into the 2 s, the next poll sleeps
    // at most 0.5 s.
    if (left.count() <= 0 || pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
      return false;
    }
  }
  return connectStarted_;
}

}  // namespace earshot
