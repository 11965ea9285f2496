#include <pulse/pulseaudio.h>

#include <chrono>

#include "platform/pulse/microphone.h"
#include "platform/pulse/quiet_log.h"

namespace earshot {

namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(2);

}  // namespace

bool soundServerAdmitsUs() {
  silenceLibpulseLog();
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return true;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "earshot");
  bool admitted = true;
  if (context != nullptr) {
    auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) &&
             pa_context_get_state(context) != PA_CONTEXT_READY) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
            pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
          break;
        }
      }
    }
    admitted = pa_context_errno(context) != PA_ERR_ACCESS;
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_mainloop_free(loop);
  return admitted;
}

}  // namespace earshot
