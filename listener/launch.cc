/*
 * Opens the input and hands its audio to the listen queue, where a buffer is appended to the
 * request in progress when its turn comes, or dropped if there is none. The tap is installed
 * before the engine starts, and "listening" is sent once begin() has returned on the queue. An
 * input without channels or a failed start sends an error and finishes with 1.
 */
#include <chrono>

#include "events/out.h"
#include "listener/listener.h"

namespace earshot {

namespace {
constexpr std::uint32_t kTapFrames = 1024;
constexpr auto kPauseTick = std::chrono::milliseconds(300);
}  // namespace

void Listener::run() {
  InputNode& input = engine_->inputNode();
  AudioFormat format = input.outputFormat(0);
  if (format.channelCount == 0 || format.sampleRate == 0) {
    Out::send({{"type", "error"}, {"code", "no_microphone"}});
    finish(1);
    return;
  }

  // Tap, timer and command thread hold the listener weakly, so none of them keeps it alive.
  std::weak_ptr<Listener> weak = weak_from_this();
  input.installTap(0, kTapFrames, format, [weak](std::shared_ptr<const AudioBuffer> buffer) {
    std::shared_ptr<Listener> self = weak.lock();
    if (!self) return;
    self->queue_->async([self, buffer] {
      if (self->request_) self->request_->append(buffer);
    });
  });
  engine_->prepare();
  if (!engine_->start()) {
    Out::send({{"type", "error"}, {"code", "microphone_busy"}});
    finish(1);
    return;
  }

  std::shared_ptr<Listener> self = shared_from_this();
  queue_->sync([self] { self->begin(); });
  Out::send({{"type", "listening"}});

  if (isCall()) {
    pauseTimer_ = RepeatingTimer::make(*platform_.clock, *queue_, kPauseTick, [weak] {
      if (std::shared_ptr<Listener> self = weak.lock()) self->checkPause();
    });
    pauseTimer_->start();
  }
  LineReader& commands = *platform_.input;
  platform_.detachThread([weak, &commands] { readCommands(weak, commands); });
}

}  // namespace earshot
