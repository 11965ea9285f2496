// The microphone on PulseAudio: one connection to the server, kept on a private mainloop
// thread that is also the capture thread, and one record stream on the chosen source (or the
// default one) while open. A lost server or stream is reconnected to, with growing pauses, for
// up to `giveUpAfter`; after that the microphone is gone. While earshot is stopped the server
// holds the stream's audio up to its buffer's length and drops the rest without a word: after
// a stop longer than that, the microphone asks the server how much it holds and marks the audio
// after it as following a gap. Its owner may call open() and close() from any thread but the
// capture thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"
#include "platform/pulse/microphone.h"

namespace earshot {

class PulseMicrophone final : public ServerMicrophone {
 public:
  // How long a lost microphone may take to come back: a restarting sound server needs a few
  // seconds, one that was stopped for good never comes.
  static constexpr std::chrono::seconds kGiveUpAfter{30};

  // `source`: a source by the server's name; empty for the default source, which is the one
  // PULSE_SOURCE (or client.conf's default-source) names, or else the server's default.
  explicit PulseMicrophone(std::string source = {},
                           std::chrono::seconds giveUpAfter = kGiveUpAfter);
  ~PulseMicrophone() override;
  PulseMicrophone(const PulseMicrophone&) = delete;
  PulseMicrophone& operator=(const PulseMicrophone&) = delete;

  // Records the source in its own channel count and rate, as float32 samples. A named source
  // that the server does not know gives none.
  MicrophoneStatus open(CaptureHandlers handlers) override;
  void close() override;
  bool serverAnswered() const override { return serverAnswered_; }
  std::string failure() const override { return failure_; }
  bool serverHangs() const override { return serverHangs_; }

 private:
  class Lock;

  bool connect();
  bool beginConnecting();
  void noteFailure(int error);
  void waitFor(const std::function<bool()>& done, pa_usec_t timeout);
  bool findSource(AudioFormat* format);
  // Runs `operation` to its end and releases it; false when it is null or does not end in time.
  bool completeOperation(pa_operation* operation);
  bool openStream();
  void closeStream();
  void closeContext();
  void lose();
  void restore();
  void giveUp();
  void retryLater();
  void cancelRetry();
  void retry();
  void deliver(pa_stream* stream);
  // After a stop: whether it lasted longer than the server holds the stream's audio, which
  // then asks where the audio it holds ends.
  void checkForDroppedAudio(pa_stream* stream);
  // Hands `buffer` on, in two where the gap falls inside it.
  void handOn(std::shared_ptr<AudioBuffer> buffer);

  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onReadable(pa_stream* stream, std::size_t bytes, void* self);
  static void onTimingInfo(pa_stream* stream, int success, void* self);
  static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                      void* self);
  static void onGiveUp(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                       void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* retryEvent_ = nullptr;
  pa_time_event* giveUpEvent_ = nullptr;  // armed while lost
  const pa_usec_t giveUpAfter_;
  pa_usec_t retryDelay_;
  bool running_ = false;
  bool serverAnswered_ = false;  // by the last open()
  std::string failure_;          // by the last open()
  bool serverHangs_ = false;     // by the last open()
  // The chosen source, or empty for the default one.
  const std::string source_;
  CaptureHandlers handlers_;
  AudioFormat format_;
  // Of the stream open (capture thread): the bytes handed on, and where the audio that follows
  // a gap begins, if it is known to come.
  std::uint64_t handedOn_ = 0;
  std::optional<std::uint64_t> gapAt_;
  // The stops seen by the capture thread (timesContinued()), when it last handed audio on, and
  // when it last did so after a wait longer than the server holds audio.
  std::uint64_t continuedSeen_ = 0;
  std::chrono::steady_clock::time_point lastDelivery_;
  std::chrono::steady_clock::time_point longWaitEnded_;
};

}  // namespace earshot
