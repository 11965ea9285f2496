/*
 * Runs one endless loop that takes the front utterance, decodes it from its run's ring and moves
 * the ring to where the next one starts. Callers on other threads only change the queue, an
 * utterance's end or its abandoned flag, under the lock shared with the audio streams, and then
 * notify. The loop waits on that same condition, so audio, ends, abandonment and handled results
 * all wake it. Engine work is done with the lock released, on samples copied out of the ring.
 */
#include "recognition/decoding_thread.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

namespace earshot::speech {

std::shared_ptr<DecodingThread> DecodingThread::start(std::unique_ptr<Engine> engine) {
  std::shared_ptr<DecodingThread> thread(new DecodingThread(std::move(engine)));
  try {
    // The lambda's own shared pointer keeps the object alive on the detached thread. The exit
    // handler is read here, on the starting thread, before the new one runs.
    std::thread([thread, onEngineExit = ExitGuard::current()] {
      thread->serve(onEngineExit);
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return thread;
}

DecodingThread::DecodingThread(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

std::shared_ptr<AudioStream> DecodingThread::newStream() {
  return std::make_shared<AudioStream>(lock_);
}

std::shared_ptr<DecodingThread::Utterance> DecodingThread::begin(std::shared_ptr<const Run> run,
                                                                 Queue& queue, ResultSink sink) {
  auto utterance = std::make_shared<Utterance>();
  utterance->run = std::move(run);
  utterance->queue = &queue;
  utterance->sink = std::move(sink);
  {
    std::lock_guard lock(lock_->mutex);
    utterances_.push_back(utterance);
  }
  lock_->changed.notify_all();
  return utterance;
}

void DecodingThread::end(Utterance& utterance, End end) {
  {
    std::lock_guard lock(lock_->mutex);
    // The first end wins. It is also set when a gap ends the audio or the utterance has been
    // decoded, so a late call changes nothing.
    if (utterance.endsAt) return;
    AudioRing& ring = utterance.run->audio->ringLocked();
    // With 8000 samples read and 40000 written, a pause found while catching up ends the audio at
    // 8000, but End::captured still takes all 40000.
    bool whereDecoded = utterance.catchingUp && end != End::captured;
    utterance.endsAt = whereDecoded ? ring.readPosition() : ring.written();
    utterance.end = end;
  }
  lock_->changed.notify_all();
}

void DecodingThread::abandon(Utterance& utterance) {
  {
    std::lock_guard lock(lock_->mutex);
    utterance.abandoned = true;
  }
  lock_->changed.notify_all();
}

void DecodingThread::waitUntilIdle() {
  std::unique_lock lock(lock_->mutex);
  // A wait whose condition already holds is not idle: the thread has work and just has not woken
  // yet.
  lock_->changed.wait(lock, [&] { return waitingFor_ != nullptr && !(*waitingFor_)(); });
}

void DecodingThread::waitUntil(std::unique_lock<std::mutex>& lock,
                               const std::function<bool()>& wake) {
  if (wake()) return;
  // Points at the caller's function, so it must be cleared before this returns. The notification
  // lets waitUntilIdle() look at it.
  waitingFor_ = &wake;
  lock_->changed.notify_all();
  lock_->changed.wait(lock, wake);
  waitingFor_ = nullptr;
}

void DecodingThread::post(const std::shared_ptr<Utterance>& utterance, RecognitionResult result) {
  // Under the lock, so that no result reaches the queue once abandon() has returned.
  std::lock_guard lock(lock_->mutex);
  if (utterance->abandoned) return;
  if (!utterance->catchingUp) {
    utterance->queue->async([sink = utterance->sink, result = std::move(result)] { sink(result); });
    return;
  }
  result.catchingUp = true;
  // Counted under the lock before it is queued; decode() takes no further batch until the sink has
  // run and the count is back to zero, unless an end or abandonment comes.
  ++utterance->unhandled;
  utterance->queue->async([lock = lock_, utterance, result = std::move(result)] {
    utterance->sink(result);
    {
      std::lock_guard handled(lock->mutex);
      --utterance->unhandled;
    }
    lock->changed.notify_all();
  });
}

void DecodingThread::serve(ExitGuard::Handler onEngineExit) {
  bool loaded;
  std::string failure;
  {
    // The engine exits when it runs out of memory: as while the model loaded, that is reported.
    std::optional<ExitGuard> guard;
    if (onEngineExit) guard.emplace(onEngineExit);
    loaded = engine_->finishLoading(failure);
  }
  if (!failure.empty()) std::fprintf(stderr, "earshot: %s\n", failure.c_str());
  // A model that does not load ends the run as it would have had it failed before the
  // microphone opened; without a handler (a bench, a test) every utterance fails.
  if (!loaded && onEngineExit) onEngineExit();
  for (;;) {
    std::shared_ptr<Utterance> utterance;
    {
      std::unique_lock lock(lock_->mutex);
      waitUntil(lock, [&] { return !utterances_.empty(); });
      utterance = utterances_.front();
    }
    std::optional<std::uint64_t> cut;
    if (loaded) {
      cut = decode(utterance);
    } else {
      post(utterance, {.kind = ResultKind::failed});
    }
    std::lock_guard lock(lock_->mutex);
    // The next utterance's audio starts where this one's ended: at the cut of a pause, where
    // its end was asked for, or else where its decoding stopped.
    AudioRing& ring = utterance->run->audio->ringLocked();
    if (cut) {
      ring.moveTo(*cut);
    } else if (utterance->endsAt) {
      // When decoding stopped early, the rest up to the end asked for is skipped: read to 6400
      // with an end at 9600, the next starts at 9600. The maximum keeps the ring from going back.
      ring.moveTo(std::max(*utterance->endsAt, ring.readPosition()));
    }
    utterance->endsAt = ring.readPosition();
    utterances_.pop_front();
  }
}

std::optional<std::uint64_t> DecodingThread::decode(const std::shared_ptr<Utterance>& utterance) {
  const Run& run = *utterance->run;
  // Taken out at once, so a cut serves only the utterance right after it, even if this one fails
  // early.
  std::optional<UtteranceDecoder::CutInSpeech> cutBefore = std::exchange(lastCut_, std::nullopt);
  // An expired weak pointer gives null, which differs from the current run, so a new run is
  // recognised without keeping the old one alive.
  if (lastRun_.lock() != utterance->run) {
    engine_->startRun(run.partials, run.language);
    lastRun_ = utterance->run;
    cutBefore.reset();
  }
  if (!engine_->addPhrases(run.phrases)) {
    post(utterance, {.kind = ResultKind::failed});
    return std::nullopt;
  }
  bool reported = false;
  UtteranceDecoder decoding(
      *engine_, run.mode, run.phrases,
      [&](RecognitionResult result) {
        reported = true;
        post(utterance, std::move(result));
      },
      run.details);

  UtteranceDecoder::State state = cutBefore ? decoding.beginAfterCut(*cutBefore) : decoding.begin();
  std::vector<std::int16_t> samples;
  // Where the utterance's audio began in the run, and whether none of it was dropped since.
  std::uint64_t startsAt = 0;
  bool whole = true;
  std::uint64_t taken = 0;
  End end = End::captured;
  while (state == UtteranceDecoder::State::listening) {
    bool atEnd = false;
    bool failed = false;
    {
      std::unique_lock lock(lock_->mutex);
      AudioRing& ring = run.audio->ringLocked();
      // A gap ends a call's utterance, unless a stop has asked for all that was captured.
      auto gap = [&]() -> std::optional<std::uint64_t> {
        // Asked in either mode, which also forgets gaps already passed. A gap exactly at the read
        // position is passed too, so it does not end the utterance that starts there.
        std::optional<std::uint64_t> at = run.audio->gapAfterLocked(ring.readPosition());
        bool stopped = utterance->endsAt && utterance->end == End::captured;
        return run.mode == Mode::call && !stopped ? at : std::nullopt;
      };
      auto available = [&] {
        std::uint64_t limit = utterance->endsAt ? *utterance->endsAt : ring.written();
        if (std::optional<std::uint64_t> gapAt = gap()) limit = std::min(limit, *gapAt);
        // Read to 3200 with 8000 written and a gap at 4800, 1600 are available. A limit behind the
        // read position gives 0 instead of wrapping round.
        return limit > ring.readPosition() ? limit - ring.readPosition() : 0;
      };
      waitUntil(lock, [&] {
        if (utterance->endsAt || utterance->abandoned) return true;
        return utterance->unhandled == 0 && (gap() || available() >= AudioStream::kBatchSamples);
      });
      if (utterance->abandoned) {
        decoding.giveUp();
        return std::nullopt;
      }
      failed = run.audio->takeConversionFailureLocked();
      // Set again until samples have been taken, so audio dropped before the first read does not
      // count against the utterance.
      if (taken == 0) startsAt = ring.readPosition();
      // Starting at 1000 with 3200 taken, the position must be 4200. If it is further on, samples
      // were lost between reads and offsets in the decoded audio no longer map to the run's
      // positions.
      whole = whole && ring.readPosition() == startsAt + taken;
      std::optional<std::uint64_t> gapAt = gap();
      // Judged afresh on each pass: from 8000 undecoded samples on, one batch of 1600 is taken at
      // a time; below that, all that is available.
      utterance->catchingUp = run.mode == Mode::call && ring.neverRead() >= kCatchUpSamples;
      std::uint64_t count = available();
      if (utterance->catchingUp) count = std::min<std::uint64_t>(count, AudioStream::kBatchSamples);
      samples.clear();
      ring.read(static_cast<std::size_t>(count), samples);
      taken += samples.size();
      // Reaching the gap turns it into a captured end, replacing a later end at a pause, but an
      // end at or before the gap stands.
      if (gapAt && ring.readPosition() >= *gapAt &&
          !(utterance->endsAt && *utterance->endsAt <= *gapAt)) {
        utterance->endsAt = *gapAt;
        utterance->end = End::captured;
      }
      atEnd = utterance->endsAt && ring.readPosition() >= *utterance->endsAt;
      end = utterance->end;
    }
    if (failed) {
      state = decoding.giveUp();
      break;
    }
    // Reset for each pass, so that one which yields no result and goes on listening still posts
    // progress.
    reported = false;
    state = decoding.append(samples.data(), samples.size());
    if (state == UtteranceDecoder::State::listening && atEnd) {
      state = end == End::captured ? decoding.decodeToEnd()
                                   : decoding.decodeToPause(end == End::inSpeech);
    }
    if (state == UtteranceDecoder::State::listening && !reported)
      post(utterance, decoding.progress());
  }
  if (state == UtteranceDecoder::State::failed) post(utterance, {.kind = ResultKind::failed});
  if (state != UtteranceDecoder::State::settled || end == End::captured || !whole) {
    return std::nullopt;
  }
  lastCut_ = decoding.cutForNext();
  // Positions in the utterance become positions in the run: starting at 16000 with the next start
  // at 24000, serve() moves the ring to 40000, even if more was read.
  return startsAt + decoding.nextStart();
}

}  // namespace earshot::speech
