#include "recognition/utterance_decoder.h"

#include <algorithm>

#include "speech/sample_rate.h"
#include "speech/transcript.h"

namespace earshot::speech {
namespace {

// The hypothesis is read after every 100 ms of decoded audio: often enough for partial
// results to follow speech closely, rarely enough to cost little.
constexpr std::size_t kReadEverySamples = kSampleRate / 10;

constexpr std::size_t seconds(double value) {
  return static_cast<std::size_t>(value * kSampleRate);
}

}  // namespace

UtteranceDecoder::UtteranceDecoder(Engine& engine, Mode mode,
                                   const std::vector<ContextPhrase>& phrases, Report report,
                                   bool details)
    : engine_(engine),
      mode_(mode),
      phrases_(phrases),
      report_(std::move(report)),
      details_(details) {}

UtteranceDecoder::State UtteranceDecoder::begin() {
  voicing_.reset();
  voiceStart_ = 0;
  stretchStart_ = position_;
  speechUndecoded_ = false;
  return engine_.startStretch() ? State::listening : State::failed;
}

UtteranceDecoder::State UtteranceDecoder::beginAfterCut(const CutInSpeech& cut) {
  State state = begin();
  if (state == State::listening) engine_.startAfterCut(cut.at, cut.wordsBefore);
  return state;
}

UtteranceDecoder::State UtteranceDecoder::append(const std::int16_t* samples, std::size_t count) {
  unfed_.insert(unfed_.end(), samples, samples + count);
  return feed(false);
}

UtteranceDecoder::State UtteranceDecoder::decodeToPause(bool inSpeech) {
  State state = feed(true);
  if (state != State::listening) return state;
  // Without words reported, speech going on is cut where the final places its words.
  cutAtFinal_ = inSpeech && reportedWords_ == 0 && engine_.undecodedSpeechSamples() > 0;
  if (!cutAtFinal_) cut_ = pauseCut(inSpeech, position_, reportedWords_);
  cutInSpeech_ = inSpeech && cut_ < position_;
  return decodeToEnd();
}

// The end of the last word reported that has ended, and at a pause the tail after it; never
// into the next word the decoder has begun to hear, nor past the audio. In speech the next word
// follows at once, and a tail would take its beginning (in unbroken speech, with the tail and
// the next utterance starting at the cut, 65 of the uncut run's words were lost or changed at
// 84 cuts; without it, and the next one starting the engine's lead-in before the last word's
// end, 43 at 82).
std::size_t UtteranceDecoder::pauseCut(bool inSpeech, std::size_t audioEnd, std::size_t reported) {
  std::vector<EngineWord> heard = placedWords();
  if (reported == 0 || heard.empty()) return audioEnd;
  std::size_t kept = std::min(reported, heard.size());
  // A word that reaches the end of the audio decoded may still be going on (an utterance cut at
  // its longest, mid-speech): it is left to the next utterance.
  while (kept > 1 && heard[kept - 1].end + seconds(kWordGoingOnSeconds) >= audioEnd) --kept;
  std::size_t cut = heard[kept - 1].end + (inSpeech ? 0 : seconds(kPauseTailSeconds));
  // At a pause after the last word heard, the stretch's speech is all the final's, to the end
  // the detector heard: a word placed short of its end (Whisper's "exactly" ended 0.35 s early)
  // would leave its tail to the next utterance, to be heard as a word of its own ("L.").
  if (!inSpeech && kept == heard.size()) cut = std::max(cut, speechEndedAt_);
  if (kept < heard.size()) cut = std::min(cut, heard[kept].start);
  return std::min(cut, audioEnd);
}

std::size_t UtteranceDecoder::nextStart() const {
  return std::min(nextStart_ == SIZE_MAX ? cut_ : nextStart_, audioEnd_);
}

std::optional<UtteranceDecoder::CutInSpeech> UtteranceDecoder::cutForNext() const {
  return cutForNext_;
}

// After a cut in speech, the next utterance begins with the last word kept, as the whole
// utterance's search placed it (the search so far, which placed the cut, may end a word early:
// "whole" of "the whole team" was then heard again after the cut), less the engine's lead-in.
void UtteranceDecoder::placeNextStart() {
  std::vector<EngineWord> kept = placedWords();
  kept.erase(std::find_if(kept.begin(), kept.end(),
                          [&](const EngineWord& word) { return !beforeCut(word); }),
             kept.end());
  std::size_t lastEnd = kept.empty() ? 0 : kept.back().end;
  nextStart_ = lastEnd - std::min(lastEnd, engine_.leadInSamples());
  if (kept.empty()) return;
  CutInSpeech cut{.at = lastEnd - nextStart_, .wordsBefore = {}};
  for (const EngineWord& word : kept) {
    if (word.end > nextStart_) cut.wordsBefore.push_back(word.text);
  }
  cutForNext_ = std::move(cut);
}

UtteranceDecoder::State UtteranceDecoder::decodeToEnd() {
  audioEnd_ = position_ + unfed_.size();
  unfed_.resize(unfed_.size() + seconds(kEndPaddingSeconds), 0);
  State state = feed(true);
  if (state != State::listening) return state;
  return settle();
}

// The decoder gets the audio in blocks of the same size however it arrived: the engine
// updates its cepstral mean at the end of each block it is given, so the same audio then
// always gives the same text.
UtteranceDecoder::State UtteranceDecoder::feed(bool all) {
  std::size_t done = 0;
  State state = State::listening;
  while (state == State::listening && unfed_.size() - done >= (all ? 1 : kBlockSamples)) {
    std::size_t count = std::min(kBlockSamples, unfed_.size() - done);
    state = decodeBlock(unfed_.data() + done, count);
    done += count;
  }
  unfed_.erase(unfed_.begin(), unfed_.begin() + static_cast<std::ptrdiff_t>(done));
  return state;
}

UtteranceDecoder::State UtteranceDecoder::decodeBlock(const std::int16_t* samples,
                                                      std::size_t count) {
  if (!engine_.hear(samples, count)) return giveUp();
  bool voiceHeard = voicing_.heard();
  voicing_.hear(samples, count);
  position_ += count;
  // The voice is heard at the end of its first run of voiced blocks.
  if (!voiceHeard && voicing_.heard())
    voiceStart_ = position_ - std::min(position_, static_cast<std::size_t>(Voicing::kVoicedBlocks) *
                                                      kBlockSamples);
  if (engine_.inSpeech()) {
    inSpeech_ = true;
    speechUndecoded_ = speechUndecoded_ || engine_.undecodedSpeechSamples() > 0;
    if (position_ - lastReadAt_ >= kReadEverySamples) readHypothesis();
  } else if (inSpeech_) {
    inSpeech_ = false;
    speechEndedAt_ = position_ - std::min(position_, engine_.speechTailSamples());
    if (engine_.hypothesis().empty()) return State::listening;
    return voicing_.heard() ? endStretch(speechUndecoded_ ? position_ - speechEndedAt_ : 0)
                            : dropNoise();
  } else if (mode_ == Mode::dictation && !words_.empty() &&
             position_ - speechEndedAt_ >= seconds(kDictationPauseSeconds)) {
    return settle();
  }
  return State::listening;
}

UtteranceDecoder::State UtteranceDecoder::endStretch(std::size_t textLag) {
  if (!engine_.endStretch()) return State::failed;
  std::size_t stretchWords = engine_.hypothesis().size();
  if (!engine_.isNoise(stretchWords)) {
    if (details_) endedAlternatives_ = alternatives();
    for (const EngineWord& word : engine_.words(details_)) ended_.push_back(place(word));
  }
  stretchStart_ = position_;
  speechUndecoded_ = false;
  if (!engine_.startStretch()) return State::failed;
  readHypothesis(textLag);
  return State::listening;
}

void UtteranceDecoder::readHypothesis(std::size_t textLag) {
  lastReadAt_ = position_;
  words_ = utteranceWords();
  if (heldBack() || heardNoise()) return;
  std::string current = text(false);
  if (current.empty() || current == reported_) return;
  reported_ = current;
  reportedWords_ = words_.size();
  report_({.kind = ResultKind::partial,
           .text = std::move(current),
           .heardSeconds = heardSeconds(),
           .undecodedSpeechSeconds = undecodedSpeechSeconds(),
           .textLagSeconds = static_cast<double>(std::min(position_, textLag)) / kSampleRate,
           .speechStartSeconds = speechStartSeconds()});
}

UtteranceDecoder::State UtteranceDecoder::settle() {
  if (!engine_.endStretch()) return State::failed;
  words_ = utteranceWords();
  if (cutAtFinal_) {
    cut_ = pauseCut(true, audioEnd_, placedWords().size());
    cutInSpeech_ = cut_ < audioEnd_;
  }
  wordsCut_ = keepWordsBeforeCut();
  if (cutInSpeech_) placeNextStart();
  // Music and tones are judged on the whole utterance: its start alone may hold still.
  bool noise = heardNoise() || voicing_.steadyPitch();
  if (noise) words_.clear();
  RecognitionResult result{
      .kind = noise ? ResultKind::noise : ResultKind::final,
      .text = text(true),
      .heardSeconds = heardSeconds(),
      .speechStartSeconds = speechStartSeconds(),
      .paddingSeconds =
          static_cast<double>(position_ - std::min(position_, audioEnd_)) / kSampleRate,
  };
  if (details_) addDetails(result);
  report_(std::move(result));
  return State::settled;
}

// A word the final search placed across the cut, where the search so far ended it, is heard
// whole by the next utterance: kept, it took the words said after the cut with it ("call me?"
// for "call me back", the next utterance then hearing "when you are free").
bool UtteranceDecoder::beforeCut(const EngineWord& word) const {
  return word.start < cut_ && word.end - std::min(word.end, seconds(kPlacedPastCutSeconds)) <= cut_;
}

bool UtteranceDecoder::keepWordsBeforeCut() {
  if (cut_ >= position_) return false;
  std::vector<EngineWord> heard = placedWords();
  auto after = std::find_if(heard.begin(), heard.end(),
                            [&](const EngineWord& word) { return !beforeCut(word); });
  if (after == heard.end()) return false;
  words_.clear();
  for (auto word = heard.begin(); word != after; ++word) words_.push_back(word->text);
  return true;
}

// A word of punctuation alone (a lone "." that an engine wrote for a sound) is no word: it
// makes neither a partial nor a final.
std::vector<std::string> UtteranceDecoder::utteranceWords() {
  std::vector<std::string> words = endedWords();
  std::vector<std::string> stretch = engine_.hypothesis();
  if (stretchCounts(stretch.size())) words.insert(words.end(), stretch.begin(), stretch.end());
  std::erase_if(words, [](const std::string& word) { return bareWord(word).empty(); });
  return words;
}

bool UtteranceDecoder::stretchCounts(std::size_t stretchWords) {
  return ended_.empty() || !engine_.isNoise(stretchWords);
}

std::vector<std::string> UtteranceDecoder::endedWords() const {
  std::vector<std::string> words;
  for (const EngineWord& word : ended_) words.push_back(word.text);
  return words;
}

std::vector<EngineWord> UtteranceDecoder::placedWords() {
  std::vector<EngineWord> words = ended_;
  for (const EngineWord& word : engine_.words(false)) words.push_back(place(word));
  return words;
}

EngineWord UtteranceDecoder::place(const EngineWord& word) const {
  return {.text = word.text,
          .start = stretchStart_ + word.start,
          .end = stretchStart_ + word.end,
          .probability = word.probability};
}

// A single word is not shown while the speech goes on: it may yet turn out to be noise
// stretched over seconds. (Held back in every stretch, the first words of a sentence that
// follows within the pause's wait came later, the pause cut more sentences in two, and the
// held-out set's sentences 1.0 s apart lost 9 words.)
bool UtteranceDecoder::heldBack() const {
  return words_.size() == 1 && inSpeech_;
}

// Noise is nothing at all, anything heard in an utterance without a voice, and a short
// hypothesis that the noise rule rejects while no stretch has ended; anything longer is speech.
bool UtteranceDecoder::heardNoise() {
  if (words_.empty() || !voicing_.heard()) return true;
  return ended_.empty() && engine_.isNoise(words_.size());
}

// Words heard before any voice are dropped with their stretch once the stretch of sound ends,
// so that they do not lead into the speech that may follow.
UtteranceDecoder::State UtteranceDecoder::dropNoise() {
  if (!engine_.endStretch()) return State::failed;
  words_.clear();
  voicing_.reset();
  return begin();
}

UtteranceDecoder::State UtteranceDecoder::giveUp() {
  engine_.endStretch();
  return State::failed;
}

RecognitionResult UtteranceDecoder::progress() const {
  return {.heardSeconds = heardSeconds(),
          .undecodedSpeechSeconds = undecodedSpeechSeconds(),
          .speechStartSeconds = speechStartSeconds()};
}

std::string UtteranceDecoder::text(bool final) const {
  return formatTranscript(words_, phrases_, final);
}

double UtteranceDecoder::speechStartSeconds() const {
  return static_cast<double>(voiceStart_) / kSampleRate;
}

double UtteranceDecoder::heardSeconds() const {
  return static_cast<double>(position_) / kSampleRate;
}

double UtteranceDecoder::undecodedSpeechSeconds() const {
  return static_cast<double>(std::min(position_, engine_.undecodedSpeechSamples())) / kSampleRate;
}

namespace {
std::int64_t milliseconds(std::size_t samples) {
  return static_cast<std::int64_t>(samples * 1000 / kSampleRate);
}
}  // namespace

void UtteranceDecoder::addDetails(RecognitionResult& result) {
  std::vector<EngineWord> heard = ended_;
  std::vector<EngineWord> stretch = engine_.words(true);
  bool stretchHeard = !stretch.empty() && stretchCounts(stretch.size());
  if (stretchHeard) {
    for (const EngineWord& word : stretch) heard.push_back(place(word));
  }
  // Words are in the order said: one an engine placed a little before the end of the word
  // before it (alignments guess at a stretch's or a piece's edge) begins where that one ends.
  std::size_t previousEnd = 0;
  for (const EngineWord& word : heard) {
    if (!beforeCut(word)) break;
    std::string text = bareWord(word.text);
    if (text.empty()) continue;
    std::size_t start = std::max(word.start, previousEnd);
    std::size_t end = std::max(word.end, start);
    previousEnd = end;
    result.words.push_back({
        .text = std::move(text),
        .startMs = milliseconds(start),
        .endMs = milliseconds(end),
        .confidence = word.probability,
    });
  }
  // The other hypotheses of a stretch cut at a pause run on into the words cut off; those of the
  // stretches ended before the cut do not.
  if (!wordsCut_) {
    result.alternatives = stretchHeard ? alternatives() : endedAlternatives_;
  } else if (words_.size() == ended_.size()) {
    result.alternatives = endedAlternatives_;
  }
}

std::vector<std::string> UtteranceDecoder::alternatives() {
  std::vector<std::string> found;
  const std::vector<std::string> before = endedWords();
  for (const std::string& hypothesis : engine_.alternatives()) {
    std::vector<std::string> alternative = before;
    for (std::string& word : splitTokens(hypothesis)) alternative.push_back(std::move(word));
    found.push_back(formatTranscript(alternative, phrases_, true));
  }
  return found;
}

}  // namespace earshot::speech
