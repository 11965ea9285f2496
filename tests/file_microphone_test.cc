// A sound file read as fast as the listener takes it: each step of its audio is handed on with
// the audio clock already at the step's end, so that whatever the audio causes happens at that
// time, however the threads are scheduled.
#include "platform/sndfile/file_microphone.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "speech_audio.h"

namespace earshot {
namespace {

TEST(FastFileMicrophone, EachStepComesWithTheClockAtItsEnd) {
  AudioClock clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool exhausted = false;
  // Settling goes on until the file has ended; the microphone then stops.
  FileMicrophone microphone(testing::kSpeechFixtures + "hello.wav", clock, [&](std::stop_token) {
    std::lock_guard lock(mutex);
    return !exhausted;
  });
  double rate = 0;
  std::size_t frames = 0;
  std::vector<std::pair<MonoTime, std::size_t>> steps;  // the clock, the frames so far
  CaptureHandlers handlers;
  handlers.format = [&](const AudioFormat& format) { rate = format.sampleRate; };
  handlers.audio = [&](std::shared_ptr<const AudioBuffer> buffer) {
    frames += buffer->frameCount();
    steps.emplace_back(clock.monoNow(), frames);
  };
  handlers.change = [&](MicrophoneChange change) {
    if (change != MicrophoneChange::exhausted) return;
    std::lock_guard lock(mutex);
    exhausted = true;
    changed.notify_all();
  };
  ASSERT_EQ(microphone.open(handlers), MicrophoneStatus::ok);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return exhausted; });
  }
  microphone.close();

  ASSERT_GT(steps.size(), 1u);
  for (const auto& [time, framesSoFar] : steps) {
    auto audio = std::chrono::nanoseconds(static_cast<std::int64_t>(framesSoFar * 1e9 / rate));
    EXPECT_EQ(time - MonoTime{}, audio) << framesSoFar << " frames";
  }
}

}  // namespace
}  // namespace earshot
