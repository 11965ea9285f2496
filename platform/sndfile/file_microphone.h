// A sound file heard as if it were a microphone: WAV, FLAC, Ogg and whatever else libsndfile
// reads, in any sample format, rate and channel count, delivered as 16-bit samples (floats for
// a floating-point file) on a capture thread of its own. At real-time pace by default, so that a
// host sees a microphone's timing; or as fast as the listener takes it, on an AudioClock that the
// delivered audio drives. The end of the file is reported as MicrophoneChange::exhausted. Its owner
// may call open() and close() from any thread but the capture thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/audio_clock.h"
#include "platform/audio.h"

struct sf_private_tag;
struct SF_INFO;

namespace earshot {

class PipeRelay;

class FileMicrophone final : public Microphone {
 public:
  // Returns true once the listener has done everything that the audio so far has caused, or
  // false once `stop` is requested. See Settling.
  using Settle = std::function<bool(std::stop_token stop)>;

  // Stretches of 20 ms, each when the clock says it has been captured.
  explicit FileMicrophone(std::string path);
  // As fast as the listener takes it. In steps of 100 ms of audio: `clock` is moved on to the
  // step's end, the step is delivered, `settle` waits until the listener has done what it
  // caused, and the deadlines now due fire, one at a time, each followed by `settle` again.
  // Before the first step `settle` waits for start-up. Once the file has ended, the clock goes on
  // in the same steps without audio, so that the listener's own deadlines still come. `clock` must
  // outlive the microphone.
  FileMicrophone(std::string path, AudioClock& clock, Settle settle);
  ~FileMicrophone() override;
  FileMicrophone(const FileMicrophone&) = delete;
  FileMicrophone& operator=(const FileMicrophone&) = delete;

  // Why the file at `path` cannot be heard, in a few words of earshot's own (a missing file, a
  // directory, an empty file, one that is no sound file); empty when it can, and for a stream,
  // whose header comes later.
  static std::string problemWith(const std::string& path);
  // Says on standard error that the file at `path` cannot be read and why, the path's control
  // characters escaped: "earshot: cannot read PATH: WHY".
  static void reportUnreadable(const std::string& path, const std::string& why);

  // A file that cannot be opened or read gives none, with one line on standard error saying
  // why. A FIFO or device is read as its bytes come: open() does not wait for them, and the
  // format is given on the capture thread once its header has come; a header that cannot be
  // read is reported the same way, and the microphone is then gone.
  MicrophoneStatus open(CaptureHandlers handlers) override;
  void close() override;

 private:
  // Takes the format of an opened file; false, with a line on standard error, when there is
  // no audio to be had.
  bool accept(const SF_INFO& info);
  bool openRelayed(std::stop_token stop);
  void capture(std::stop_token stop);
  void playInRealTime(std::stop_token stop);
  void playFast(std::stop_token stop);
  // Reads and hands on up to `frames` frames; returns how many there were.
  std::size_t deliver(std::size_t frames);
  // Reads up to `frames` frames; null when there are none.
  std::shared_ptr<AudioBuffer> read(std::size_t frames);
  bool settleAndFire(std::stop_token stop);

  const std::string path_;
  AudioClock* const clock_;  // null at real-time pace
  const Settle settle_;
  std::unique_ptr<PipeRelay> relay_;  // for a file that is not a regular one
  sf_private_tag* file_ = nullptr;
  AudioFormat format_;
  CaptureHandlers handlers_;  // the capture thread's while it runs
  std::jthread thread_;
};

}  // namespace earshot
