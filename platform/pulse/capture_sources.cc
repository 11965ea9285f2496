#include "platform/pulse/capture_sources.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdlib>

#include "platform/pulse/quiet_log.h"

namespace earshot {
namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(2);

// A connection on a mainloop of its own, driven on the calling thread.
class Connection {
 public:
  Connection() : loop_(pa_mainloop_new()) {
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "earshot");
    if (context_ != nullptr &&
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  ~Connection() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() { return context_; }

  // Runs the loop until `done` holds; false when the connection fails or the time is up first.
  template <typename Done>
  bool runUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
    while (context_ != nullptr && !done()) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return context_ != nullptr;
  }

  // Runs `operation` to its end.
  bool finish(pa_operation* operation) {
    if (operation == nullptr) return false;
    bool done = runUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  }

 private:
  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
};

struct Answer {
  std::string defaultName;
  std::vector<CaptureSource> sources;
  bool outOfMemory = false;
};

// Neither callback may let an exception unwind through libpulse.
void onServerInfo(pa_context*, const pa_server_info* info, void* data) {
  auto* answer = static_cast<Answer*>(data);
  try {
    if (info != nullptr && info->default_source_name != nullptr) {
      answer->defaultName = info->default_source_name;
    }
  } catch (...) {
    answer->outOfMemory = true;
  }
}

void onSourceInfo(pa_context*, const pa_source_info* info, int last, void* data) {
  if (last != 0 || info == nullptr) return;
  auto* answer = static_cast<Answer*>(data);
  try {
    answer->sources.push_back({
        .name = info->name != nullptr ? info->name : "",
        .description = info->description != nullptr ? info->description : "",
        .isMonitor = info->monitor_of_sink != PA_INVALID_INDEX,
    });
  } catch (...) {
    answer->outOfMemory = true;
  }
}

}  // namespace

std::optional<std::vector<CaptureSource>> listCaptureSources() {
  silenceLibpulseLog();
  try {
    Connection connection;
    pa_context* context = connection.context();
    if (!connection.runUntil([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; })) {
      return std::nullopt;
    }
    Answer answer;
    if (!connection.finish(pa_context_get_server_info(context, onServerInfo, &answer)) ||
        !connection.finish(pa_context_get_source_info_list(context, onSourceInfo, &answer)) ||
        answer.outOfMemory) {
      return std::nullopt;
    }
    const char* chosen = std::getenv("PULSE_SOURCE");
    std::string defaultName = chosen != nullptr && *chosen != '\0' ? chosen : answer.defaultName;
    for (CaptureSource& source : answer.sources) source.isDefault = source.name == defaultName;
    return std::move(answer.sources);
  } catch (...) {  // out of memory
    return std::nullopt;
  }
}

}  // namespace earshot
