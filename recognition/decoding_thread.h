// An engine's one decoding thread. Utterances are decoded one at a time, in the order
// they began, each from its run's audio stream up to the point where its audio ended, and
// their results are posted to the queue each utterance names. Once started, the thread and
// this object live for the rest of the process; any thread may begin and end utterances.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/dispatch.h"
#include "platform/exit_guard.h"
#include "recognition/audio_stream.h"
#include "recognition/engine.h"
#include "recognition/recognizer.h"
#include "recognition/utterance_decoder.h"
#include "speech/phrases.h"

namespace earshot::speech {

// What a run listens for, and its audio.
struct Run {
  Mode mode;
  std::vector<ContextPhrase> phrases;
  std::shared_ptr<AudioStream> audio;
  // Final results carry word details and alternatives.
  bool details = false;
  // Partial results are wanted.
  bool partials = true;
  // An ISO 639-1 code the engine knows, or "auto".
  std::string language = "en";
};

class DecodingThread {
 public:
  // Where an utterance's audio ends: with what was captured, or at its last word (see
  // Utterance::endAtPause() and endInSpeech()).
  enum class End { captured, atPause, inSpeech };

  // One utterance as the decoding thread sees it; the fields that change are guarded by the
  // thread's lock.
  struct Utterance {
    std::shared_ptr<const Run> run;
    Queue* queue;
    ResultSink sink;
    // Where its audio ends, in the run's samples, once that is known.
    std::optional<std::uint64_t> endsAt;
    // Where it ends: at its last word, the rest up to `endsAt` begins the next utterance.
    End end = End::captured;
    // Its handle is gone: nothing is posted any more, and the audio it has not decoded yet is
    // left out.
    bool abandoned = false;
    // It is decoded a batch at a time from audio that waited, each once the results before it
    // have been handled (see RecognitionResult::catchingUp); how many have not been yet.
    bool catchingUp = false;
    std::uint64_t unhandled = 0;
  };

  // More audio than this waiting that no utterance has decoded yet means that it came faster
  // than real time, or that the decoder fell behind: on a live stream the decoder finds a batch
  // waiting, and what came while it decoded the one before.
  static constexpr std::size_t kCatchUpSamples = 5 * AudioStream::kBatchSamples;

  // Starts the thread, which first completes the loading of the engine. Null when no thread
  // can be had.
  static std::shared_ptr<DecodingThread> start(std::unique_ptr<Engine> engine);

  std::shared_ptr<AudioStream> newStream();
  std::shared_ptr<Utterance> begin(std::shared_ptr<const Run> run, Queue& queue, ResultSink sink);
  // Its audio ends with what its run has captured so far, or at its last word; while it
  // catches up, at its last word before where its decoding has got to.
  void end(Utterance& utterance, End end);
  void abandon(Utterance& utterance);
  // Returns once the thread waits for audio or for an utterance: it has decoded all it can of
  // what has been heard and posted the results. Paces audio that comes faster than real time.
  void waitUntilIdle();

 private:
  explicit DecodingThread(std::unique_ptr<Engine> engine);
  // The thread's body: completes the loading of the engine, guarded against the engine's exit
  // as the start of loading was (`onEngineExit`, if any, which a failed loading calls too),
  // then decodes for good.
  void serve(ExitGuard::Handler onEngineExit);
  // Returns where, in the run's samples, the utterance's audio ended when a pause cut it.
  std::optional<std::uint64_t> decode(const std::shared_ptr<Utterance>& utterance);
  // Posts `result` unless the utterance has been abandoned.
  void post(const std::shared_ptr<Utterance>& utterance, RecognitionResult result);
  // Waits on the shared condition until `wake` holds, showing waitUntilIdle() meanwhile what
  // it waits for.
  void waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& wake);

  const std::shared_ptr<DecodingLock> lock_ = std::make_shared<DecodingLock>();
  // Guarded by lock_; the front one is being decoded.
  std::deque<std::shared_ptr<Utterance>> utterances_;
  // Guarded by lock_: what the thread waits for, while it waits.
  const std::function<bool()>* waitingFor_ = nullptr;
  const std::unique_ptr<Engine> engine_;
  // The run of the utterance decoded last, and where it was cut in speech, if it was, in the
  // next utterance's audio (decoding thread only).
  std::weak_ptr<const Run> lastRun_;
  std::optional<UtteranceDecoder::CutInSpeech> lastCut_;
};

}  // namespace earshot::speech
