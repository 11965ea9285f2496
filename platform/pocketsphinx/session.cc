/*
 * Drives one decoder utterance from start to final result. Incoming buffers are converted to
 * samples and fed to the decoder in short blocks, and after each block the detector's state
 * decides whether to read the hypothesis, settle or go on. Positions are sample counts since the
 * start. Once a call returns settled or failed, the decoder utterance is over and no more audio
 * belongs in it.
 */
#include "platform/pocketsphinx/session.h"

#include <algorithm>

#include "platform/pocketsphinx/transcript.h"

namespace earshot::speech {
namespace {

// The hypothesis is read after every 100 ms of decoded audio: often enough for partial
// results to follow speech closely, rarely enough to cost little.
constexpr std::size_t kReadEverySamples = Decoder::kSampleRate / 10;

constexpr std::size_t seconds(double value) {
  return static_cast<std::size_t>(value * Decoder::kSampleRate);
}

}  // namespace

Session::Session(Decoder& decoder, Settings settings, Report report)
    : decoder_(decoder), settings_(std::move(settings)), report_(std::move(report)) {}

Session::State Session::begin() {
  return decoder_.startUtterance() ? State::listening : State::failed;
}

Session::State Session::append(const AudioBuffer& buffer) {
  converted_.clear();
  if (!converter_.convert(buffer, converted_)) return fail();
  return feed(converted_);
}

Session::State Session::finish() {
  converted_.clear();
  converter_.flush(converted_);
  // The padding goes in after the flush, so that the converter's remaining samples stay directly
  // behind the audio they belong to.
  converted_.resize(converted_.size() + seconds(kEndPaddingSeconds), 0);
  State state = feed(converted_);
  // A dictation may already have settled inside feed(); settling again would report a second final
  // result.
  if (state != State::listening) return state;
  return settle();
}

Session::State Session::feed(const std::vector<std::int16_t>& samples) {
  for (std::size_t done = 0; done < samples.size();) {
    std::size_t count = std::min(kReadEverySamples, samples.size() - done);
    if (!decoder_.process(samples.data() + done, count)) return fail();
    done += count;
    position_ += count;

    if (decoder_.inSpeech()) {
      inSpeech_ = true;
      if (position_ - lastReadAt_ >= kReadEverySamples) readHypothesis();
    } else if (inSpeech_) {
      inSpeech_ = false;
      // The end of speech is dated back by the detector's tail, so the dictation pause includes
      // it. The min() keeps the unsigned subtraction from wrapping: position 800 with a tail of
      // 1600 gives 0.
      speechEndedAt_ = position_ - std::min(position_, decoder_.speechTailSamples());
      readHypothesis();
    } else if (settings_.hint == TaskHint::dictation && !words_.empty() &&
               position_ - speechEndedAt_ >= seconds(kDictationPauseSeconds)) {
      return settle();
    }
  }
  return State::listening;
}

void Session::readHypothesis() {
  lastReadAt_ = position_;
  // Updated even when partial results are off, because the pause check in feed() depends on these
  // words.
  words_ = splitTokens(decoder_.hypothesis());
  if (!settings_.partialResults) return;
  std::string current = text(false);
  if (current.empty() || current == reported_) return;
  reported_ = current;
  report_({std::move(current), false});
}

Session::State Session::settle() {
  // The utterance is ended before the hypothesis is read, so the final text comes from the
  // completed search.
  if (!decoder_.endUtterance()) return State::failed;
  words_ = splitTokens(decoder_.hypothesis());
  report_({text(settings_.punctuation), true});
  return State::settled;
}

Session::State Session::fail() {
  decoder_.endUtterance();
  return State::failed;
}

std::string Session::text(bool final) const {
  return formatTranscript(words_, settings_.phrases, final);
}

}  // namespace earshot::speech
