// The audio engine on PulseAudio: one connection to the server, kept on a private mainloop
// thread that is also the capture thread, and one record stream on the default source while
// running. The engine is its own input node. Its owner (the Listener) may call every method from
// any thread except from inside the tap handler, where only stop() and removeTap() are allowed.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>

#include "platform/audio.h"

namespace earshot {

class PulseEngine final : public AudioEngine, public InputNode {
 public:
  PulseEngine();
  ~PulseEngine() override;
  PulseEngine(const PulseEngine&) = delete;
  PulseEngine& operator=(const PulseEngine&) = delete;

  InputNode& inputNode() override { return *this; }
  // Connects to the server ahead of start().
  void prepare() override;
  // Opens a record stream on the default source in the tap's format; false when the server,
  // the source or the stream is not there. Once running, a lost server is reconnected to
  // without end, with growing pauses, until stop().
  bool start() override;
  void stop() override;

  // Bus 0: the default source's channel count and rate, as float32 samples; 0 channels and
  // rate 0 when no server or no default source answers.
  AudioFormat outputFormat(int bus) override;
  // The handler runs on the capture thread, holding the engine's lock: it must not wait for a
  // thread that calls into the engine.
  void installTap(int bus, std::uint32_t bufferSize, AudioFormat format,
                  TapHandler handler) override;
  void removeTap(int bus) override;

 private:
  class Lock;

  bool connect();
  bool beginConnecting();
  void waitFor(const std::function<bool()>& done, pa_usec_t timeout);
  bool openStream();
  void closeStream();
  void closeContext();
  void retryLater();
  void cancelRetry();
  void retry();
  void deliver(pa_stream* stream);

  static void onContextState(pa_context* context, void* self);
  static void onStreamState(pa_stream* stream, void* self);
  static void onReadable(pa_stream* stream, std::size_t bytes, void* self);
  static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when,
                      void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* retryEvent_ = nullptr;
  pa_usec_t retryDelay_;
  bool running_ = false;
  TapHandler handler_;
  AudioFormat tapFormat_;
  std::uint32_t tapFrames_ = 1024;
};

}  // namespace earshot
