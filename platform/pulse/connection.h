// A connection to the PulseAudio server on a mainloop of its own, driven on the calling thread,
// for one-off questions (the list of sources, whether the server admits this program). Its
// owner uses it on one thread and drops it when answered. Also what every connection of the
// program shares: the client name and how long an answer may take.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>

namespace earshot {

inline constexpr const char* kClientName = "earshot";
// How long a caller waits for the server to connect, answer a query or open a stream. A local
// server answers in milliseconds; one that hangs counts as absent.
inline constexpr pa_usec_t kAnswerTimeout = 2 * PA_USEC_PER_SEC;

class PulseConnection {
 public:
  // Starts connecting to the server that libpulse is configured for; never starts one.
  PulseConnection();
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Null when libpulse could not even make one (out of memory).
  pa_context* context() { return context_; }

  // Waits for the server to accept this client; false when the connection fails or the time
  // is up first.
  bool waitUntilReady();
  // Runs `operation` to its end and releases it; false when it is null, or the connection fails
  // or the time is up first.
  bool complete(pa_operation* operation);
  // Why the connection failed, as a PA_ERR_ code; PA_OK when it did not.
  int error() const;

 private:
  bool runUntil(const std::function<bool()>& done);

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
  bool connectStarted_ = false;
};

}  // namespace earshot
