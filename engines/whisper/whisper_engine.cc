#include "engines/whisper/whisper_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "engines/whisper/safetensors.h"
#include "engines/whisper/whisper_config.h"
#include "platform/freed_memory.h"
#include "speech/sample_rate.h"
#include "speech/transcript.h"

namespace earshot::whisper {
namespace {

constexpr std::size_t kSamplesPerMs = speech::kSampleRate / 1000;
// The model places a word's start within a frame or two of the encoder's (20 ms each).
constexpr std::size_t kPlacedWithinSamples = speech::kSampleRate / 20;
// The fewest letters a word's end heard alone is taken for that word by: fewer, and "the" would
// be the end of "bathe".
constexpr std::size_t kWordEndLetters = 4;

constexpr std::size_t samplesOf(double seconds) {
  return static_cast<std::size_t>(seconds * speech::kSampleRate);
}

// A word as two decodings are compared on: letters and digits, lower case.
std::string plainWord(const std::string& word) {
  std::string plain;
  for (char c : word) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return plain;
}

// Part of a word, compared plain: a word that the model wrote on into the next one without a
// space after punctuation ("Spades!four", where it started over) is two parts.
struct WordPart {
  std::string plain;
  std::size_t word;
  std::size_t offset;  // in the word's text
};

bool isPunctuation(char c) {
  return c == '.' || c == '!' || c == '?' || c == ',' || c == ';' || c == ':';
}

// After two letters or more, so that "U.S." and "e.g." stay whole.
bool gluedAt(const std::string& text, std::size_t begin, std::size_t at) {
  if (!std::isalpha(static_cast<unsigned char>(text[at])) || !isPunctuation(text[at - 1]))
    return false;
  return std::count_if(text.begin() + static_cast<std::ptrdiff_t>(begin),
                       text.begin() + static_cast<std::ptrdiff_t>(at - 1),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }) >= 2;
}

std::vector<WordPart> plainParts(const std::vector<Word>& words) {
  std::vector<WordPart> parts;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& text = words[i].text;
    std::size_t begin = 0;
    for (std::size_t at = 1; at < text.size(); ++at) {
      if (!gluedAt(text, begin, at)) continue;
      parts.push_back({plainWord(text.substr(begin, at - begin)), i, begin});
      begin = at;
    }
    parts.push_back({plainWord(text.substr(begin)), i, begin});
  }
  return parts;
}

std::string joinedWords(const std::vector<Word>& words) {
  std::string text;
  for (const Word& word : words) {
    if (!text.empty()) text += ' ';
    text += word.text;
  }
  return text;
}

}  // namespace

std::unique_ptr<WhisperEngine> WhisperEngine::load(const std::string& folder, std::string& error) {
  WhisperConfig config;
  if (!WhisperConfig::read(folder, &config, &error)) return nullptr;
  std::optional<std::string> generationConfig = readGenerationConfig(folder, error);
  if (!generationConfig) return nullptr;
  std::optional<std::set<std::string>> languages = languagesOf(*generationConfig, error);
  if (!languages) return nullptr;
  if (!SafetensorsFile::open(folder + "/model.safetensors", &error)) return nullptr;
  return std::unique_ptr<WhisperEngine>(
      new WhisperEngine(folder, std::move(*generationConfig), std::move(*languages)));
}

WhisperEngine::WhisperEngine(std::string folder, std::string generationConfig,
                             std::set<std::string> languages)
    : folder_(std::move(folder)),
      generationConfig_(std::move(generationConfig)),
      languages_(std::move(languages)) {}

bool WhisperEngine::finishLoading(std::string& failure) {
  std::string error;
  std::optional<Tokenizer> tokenizer = Tokenizer::load(folder_, error);
  std::optional<LogMel> logMel = tokenizer ? LogMel::load(folder_, error) : std::nullopt;
  std::unique_ptr<WhisperModel> network = logMel ? WhisperModel::load(folder_, &error) : nullptr;
  if (network && logMel->bins() != network->config().melBins)
    error = "the model's front end and its encoder differ in mel bins";
  std::optional<GenerationRules> rules;
  if (network && error.empty()) {
    const WhisperConfig& config = network->config();
    DecoderShape shape{.vocabulary = config.vocabulary,
                       .layers = config.decoderLayers,
                       .heads = config.decoderHeads,
                       .positions = config.textPositions};
    rules = GenerationRules::parse(generationConfig_, *tokenizer, shape, error);
    if (!rules) error = "generation_config.json: " + error;
  }
  if (!rules) {
    failure = "the model in " + folder_ + " does not load: " + error;
    return false;
  }
  model_.emplace(
      Model{std::move(network), std::move(*tokenizer), std::move(*rules), std::move(*logMel)});
  return true;
}

void WhisperEngine::startRun(bool partials, const std::string& language) {
  partials_ = partials;
  language_ = language;
  detector_.reset();
}

// The phrases, as the model would write them in a list, are the text it is shown as having
// come before: it then spells them so when it hears them.
bool WhisperEngine::addPhrases(const std::vector<speech::ContextPhrase>& phrases) {
  std::string text;
  for (const speech::ContextPhrase& phrase : phrases) {
    if (!text.empty()) text += ", ";
    text += phrase.spelling;
  }
  prompt_ = text.empty() ? std::vector<int>{} : model_->tokenizer.encode(" " + text + ".");
  return true;
}

bool WhisperEngine::startStretch() {
  audio_.clear();
  keptFrom_ = 0;
  heard_ = 0;
  speechSinceDecoding_ = 0;
  speechHeard_ = false;
  settled_.clear();
  settledUpTo_ = 0;
  wordsBeforeCut_.clear();
  piecePrompt_ = prompt_;
  decoded_.reset();
  decodedUpTo_ = 0;
  decodedWhole_ = false;
  lastPartial_.clear();
  agreed_.clear();
  stretchBegan_ = detector_.position();
  return true;
}

bool WhisperEngine::hear(const std::int16_t* samples, std::size_t count) {
  bool wasInSpeech = detector_.inSpeech();
  detector_.hear(samples, count);
  for (std::size_t i = 0; i < count; ++i) audio_.push_back(samples[i] / 32768.0f);
  heard_ += count;
  if (detector_.inSpeech()) {
    if (!wasInSpeech) keepFromSpeechStart();
    speechHeard_ = true;
    speechSinceDecoding_ += count;
    if (audio_.size() >= samplesOf(kPieceSeconds)) {
      if (!decode(true)) return false;
      settlePiece(false);
      return true;
    }
    if (partials_ && speechSinceDecoding_ >= samplesOf(kPartialEverySeconds)) return decode(false);
  } else if (wasInSpeech) {
    return decodeToEnd();
  } else if (!decoded_ || decoded_->text.empty()) {
    dropSilence();
  }
  return true;
}

// Speech has begun: what came before its lead, heard without any text, is not decoded.
void WhisperEngine::keepFromSpeechStart() {
  if (decoded_ && !decoded_->text.empty()) return;
  std::size_t start = detector_.stretchStart() - std::min(detector_.stretchStart(), stretchBegan_);
  dropBefore(start - std::min(start, samplesOf(kLeadSeconds)));
}

void WhisperEngine::dropSilence() {
  dropBefore(heard_ - std::min(heard_, samplesOf(kLeadSeconds)));
}

void WhisperEngine::dropBefore(std::size_t sample) {
  if (sample <= keptFrom_) return;
  std::size_t dropped = std::min(sample - keptFrom_, audio_.size());
  audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(dropped));
  keptFrom_ += dropped;
}

bool WhisperEngine::endStretch() {
  if (!speechHeard_) {
    decoded_.reset();
    return true;
  }
  if (decodedWhole_ && decodedUpTo_ == heard_) return true;
  return decodeToEnd();
}

bool WhisperEngine::decode(bool whole) {
  speechSinceDecoding_ = 0;
  Model& model = *model_;
  const int hop = model.logMel.hop();
  double shortest = whole ? kShortestWindowSeconds : kShortestPartialWindowSeconds;
  std::size_t windowSamples =
      std::max(audio_.size() + samplesOf(kWindowPaddingSeconds), samplesOf(shortest));
  int frames = static_cast<int>((windowSamples + hop - 1) / hop);
  frames = std::min(frames + frames % 2, model.network->maxMelFrames());
  if (!model.logMel.compute(audio_, frames, features_)) return false;
  std::optional<Transcript> transcript;
  {
    std::unique_ptr<TokenDecoder> decoder = model.network->startDecoding(
        model.network->encode(features_.data(), frames), model.rules.alignmentHeads);
    if (!decoder) return false;
    SearchOptions options{
        .language = language_,
        .prompt = piecePrompt_,
        .audioSeconds = static_cast<double>(audio_.size()) / speech::kSampleRate,
        .wordTimes = true,
        .fallback = whole,
    };
    // Speech runs at about three tokens a second: a partial decoding that writes far more is
    // looping, and costs steps for nothing.
    if (!whole) {
      options.tokensPerSecond = kPartialTokensPerSecond;
      options.minTokens = kPartialMinTokens;
    }
    std::string error;
    transcript = search(*decoder, model.tokenizer, model.rules, options, error);
    // The words given are a hint: a whole decoding that they leave with no text (a loop at
    // every temperature, or silence), or any that they end after its first word long before
    // the speech does, is done again without them, as it would be had none been given.
    const bool noText = transcript && whole && (transcript->silent || transcript->looping);
    if (transcript && !prompt_.empty() && (noText || endsAfterFirstWord(*transcript))) {
      options.prompt.assign(piecePrompt_.begin() + static_cast<std::ptrdiff_t>(prompt_.size()),
                            piecePrompt_.end());
      transcript = search(*decoder, model.tokenizer, model.rules, options, error);
    }
  }
  // The buffers of a long window, of its own sizes, are gone: their pages go back rather than
  // stay between blocks in use (a 659 s call with partials peaked at 192 MB without this, 175
  // with it, for 2 % more CPU; after every decoding 174 MB for 6 %).
  if (windowSamples >= samplesOf(kShortestWindowSeconds)) returnFreedMemory();
  if (!transcript) return false;
  // A partial decoding that loops keeps its words: the loop at its end is left out below, and
  // the whole decoding, with its fallbacks, settles the text.
  if (transcript->silent || (whole && transcript->looping)) {
    transcript->text.clear();
    transcript->words.clear();
    transcript->alternatives.clear();
  }
  dropSettled(*transcript);
  keepWordsOfSpeech(*transcript);
  dropRepeats(*transcript);
  dropRestart(*transcript, whole ? kWholeRestartWords : kPartialRestartWords);
  if (!whole) keepAgreedWords(*transcript);
  decoded_ = std::move(*transcript);
  decodedUpTo_ = heard_;
  decodedWhole_ = whole;
  return true;
}

// A whole decoding may stop after a sentence, its last word beginning long before the speech
// ends: the words before that one are settled and the rest is decoded. One that stops after its
// first word is tried again without the settled words, and then that word is settled, as long
// as half the longest word at most. A stretch with partials and none settled goes on only as
// far as the partials' words: the utterance is cut after the last word they reported, and the
// next one hears what follows (decoded on past it, the final wrote that word twice).
bool WhisperEngine::decodeToEnd() {
  std::size_t heardTo = SIZE_MAX;
  if (partials_ && settled_.empty() && decoded_ && !decodedWhole_)
    heardTo = decoded_->words.empty() ? 0 : placed(decoded_->words.back()).end;
  if (!decode(true)) return false;
  // After a cut in speech that went on for longer than a word, one that wrote no word ending
  // soon after the cut skipped the speech there: it stopped at the words before the cut ("to
  // read it." of "to read it. Please send me the report") or went on from a later sentence
  // ("Please turn[740-3580] off" for "call me back when you are free, please turn off"). It is
  // heard again with less before the cut.
  const std::vector<Word>& words = decoded_->words;
  const long cutMs = keptMs(settledUpTo_);
  const long afterCutMs = cutMs + static_cast<long>(kLongestWordSeconds * 1000);
  auto firstAfterCut = std::find_if(words.begin(), words.end(),
                                    [&](const Word& word) { return word.endMs > cutMs; });
  if (settledUpTo_ > keptFrom_ + samplesOf(kLeadSeconds) && speechEndMs() > afterCutMs &&
      (firstAfterCut == words.end() || firstAfterCut->endMs > afterCutMs)) {
    dropBefore(settledUpTo_ - samplesOf(kLeadSeconds));
    if (!decode(true)) return false;
  }
  auto endMs = [&] {
    return heardTo == SIZE_MAX ? speechEndMs() : std::min(speechEndMs(), keptMs(heardTo));
  };
  while (!decoded_->words.empty() &&
         decoded_->words.back().startMs + kLongestWordSeconds * 1000 < endMs()) {
    bool oneWord = decoded_->words.size() == 1;
    if (oneWord && piecePrompt_.size() > prompt_.size()) {
      piecePrompt_ = prompt_;
    } else {
      if (oneWord) {
        Word& only = decoded_->words.back();
        only.endMs =
            std::min(only.endMs, only.startMs + static_cast<int>(kLongestWordSeconds * 500));
      }
      std::size_t settledBefore = settledUpTo_;
      settlePiece(oneWord);
      if (settledUpTo_ <= settledBefore) break;
    }
    if (!decode(true)) return false;
  }
  return true;
}

// The words up to the last one that ends well before the kept audio does are settled, and the
// audio before its end is dropped but for the lead: the next decodings go on from there, with
// the settled words as the text that came before. Without such a word, the audio decoded to
// no word but at its end, and all but that end is dropped.
void WhisperEngine::settlePiece(bool lastWordToo) {
  std::vector<Word>& words = decoded_->words;
  const long settledBeforeMs = static_cast<long>(audio_.size() / kSamplesPerMs) -
                               static_cast<long>(kSettledBeforeEndSeconds * 1000);
  // The last word's end is where the decoding stopped, which may be long before the audio's.
  auto after = std::find_if(words.begin(), words.end(),
                            [&](const Word& word) { return word.endMs > settledBeforeMs; });
  if (!lastWordToo && after == words.end() && after != words.begin()) --after;
  std::size_t cut = after == words.begin()
                        ? keptFrom_ + static_cast<std::size_t>(settledBeforeMs) * kSamplesPerMs
                        : placed(*(after - 1)).end;
  for (auto word = words.begin(); word != after; ++word) settled_.push_back(placed(*word));
  words.erase(words.begin(), after);
  settledUpTo_ = cut;
  std::size_t keptBefore = keptFrom_;
  dropBefore(cut - std::min(cut, samplesOf(kLeadSeconds)));
  const int droppedMs = static_cast<int>((keptFrom_ - keptBefore) / kSamplesPerMs);
  for (Word& word : words) {
    word.startMs -= droppedMs;
    word.endMs -= droppedMs;
  }
  decoded_->text = joinedWords(words);
  decoded_->alternatives.clear();
  lastPartial_.clear();
  for (const Word& word : words) lastPartial_.push_back(plainWord(word.text));
  agreed_.clear();
  std::string settledText;
  for (std::size_t i = settled_.size() - std::min(settled_.size(), kPromptWords);
       i < settled_.size(); ++i)
    settledText += " " + settled_[i].text;
  piecePrompt_ = prompt_;
  std::vector<int> settledTokens = model_->tokenizer.encode(settledText);
  piecePrompt_.insert(piecePrompt_.end(), settledTokens.begin(), settledTokens.end());
}

// The kept audio's lead holds the end of the last settled word: a word the model writes there
// was settled already, and so is the first word written again if it begins there. After a cut
// in speech the lead holds the words before the cut: those the model places there are left out
// up to the last one that it wrote again, and all of them are kept if it wrote none ("The",
// placed over "Friday" by a search that did not write it, is the next sentence's).
void WhisperEngine::dropSettled(Transcript& transcript) const {
  if (settledUpTo_ == 0) return;
  const std::vector<std::string> before =
      settled_.empty() ? wordsBeforeCut_
                       : std::vector<std::string>{plainWord(settled_.back().text)};
  if (before.empty()) return;
  // A word written again, or the end of one heard from its middle ("disposed." of
  // "ill-disposed.").
  auto writtenAgain = [&](const Word& word) {
    std::string plain = plainWord(word.text);
    return std::any_of(before.begin(), before.end(), [&](const std::string& said) {
      return said == plain || (plain.size() >= kWordEndLetters && said.ends_with(plain));
    });
  };
  std::vector<Word>& words = transcript.words;
  auto heard = std::find_if(words.begin(), words.end(), [&](const Word& word) {
    return placed(word).end > settledUpTo_ + kPlacedWithinSamples;
  });
  if (heard != words.end() && placed(*heard).start < settledUpTo_ &&
      plainWord(heard->text) == before.back()) {
    ++heard;
  } else if (settled_.empty()) {
    // After the last word written again, or from the first if none was.
    heard = std::find_if(std::make_reverse_iterator(heard), words.rend(), writtenAgain).base();
  }
  if (heard == words.begin()) return;
  words.erase(words.begin(), heard);
  transcript.text = joinedWords(words);
}

bool WhisperEngine::endsAfterFirstWord(const Transcript& transcript) const {
  return transcript.words.size() == 1 &&
         transcript.words[0].startMs + kLongestWordSeconds * 1000 < speechEndMs();
}

long WhisperEngine::speechEndMs() const {
  std::size_t speechEnd = heard_;
  if (!detector_.inSpeech() && detector_.stretchEnd() >= stretchBegan_)
    speechEnd = std::min(heard_, detector_.stretchEnd() - stretchBegan_);
  return keptMs(speechEnd);
}

long WhisperEngine::keptMs(std::size_t sample) const {
  return static_cast<long>((sample - std::min(sample, keptFrom_)) / kSamplesPerMs);
}

// Words that begin after the speech has ended were not heard but written: a model that is
// given less than its 30 s goes on past the end, most often repeating what it heard. The last
// word heard ends with the speech at the latest (its alignment runs on into the quiet after it).
void WhisperEngine::keepWordsOfSpeech(Transcript& transcript) const {
  const long speechEnd = speechEndMs();
  auto heard = std::find_if(transcript.words.begin(), transcript.words.end(),
                            [&](const Word& word) { return word.startMs >= speechEnd; });
  for (auto word = transcript.words.begin(); word != heard; ++word)
    word->endMs = static_cast<int>(std::min<long>(word->endMs, speechEnd));
  if (heard == transcript.words.end()) return;
  transcript.words.erase(heard, transcript.words.end());
  transcript.text = joinedWords(transcript.words);
}

// Words that two partial decodings in a row agreed on stay as they are in the next ones: the
// text a host shows does not flicker where it had settled. The whole decoding is free of this.
void WhisperEngine::keepAgreedWords(Transcript& transcript) {
  std::vector<std::string> heard;
  for (const Word& word : transcript.words) heard.push_back(plainWord(word.text));
  std::size_t agreed = 0;
  while (agreed < heard.size() && agreed < lastPartial_.size() &&
         heard[agreed] == lastPartial_[agreed])
    ++agreed;
  lastPartial_ = heard;
  if (agreed > agreed_.size())
    agreed_.assign(transcript.words.begin(), transcript.words.begin() + agreed);
  std::size_t same = 0;
  while (same < agreed_.size() && same < heard.size() &&
         plainWord(agreed_[same].text) == heard[same])
    ++same;
  if (same == agreed_.size()) return;
  std::vector<Word> words = agreed_;
  for (std::size_t i = agreed_.size(); i < transcript.words.size(); ++i)
    words.push_back(transcript.words[i]);
  transcript.words = std::move(words);
  transcript.text = joinedWords(transcript.words);
}

// A decoding of a window shorter than the model's 30 s that reaches the end of its audio may
// start the utterance over: from the first run of `run` words that it writes a second time,
// its words are left out.
void WhisperEngine::dropRestart(Transcript& transcript, std::size_t run) const {
  std::vector<WordPart> parts = plainParts(transcript.words);
  auto samePlain = [](const WordPart& a, const WordPart& b) { return a.plain == b.plain; };
  for (std::size_t at = 1; at + run <= parts.size(); ++at) {
    for (std::size_t before = 0; before < at; ++before) {
      if (!std::equal(parts.begin() + static_cast<std::ptrdiff_t>(at),
                      parts.begin() + static_cast<std::ptrdiff_t>(at + run),
                      parts.begin() + static_cast<std::ptrdiff_t>(before), samePlain))
        continue;
      // A restart inside a word leaves the word's beginning.
      const WordPart& restart = parts[at];
      transcript.words.resize(restart.word + (restart.offset > 0 ? 1 : 0));
      if (restart.offset > 0) transcript.words.back().text.resize(restart.offset);
      transcript.text = joinedWords(transcript.words);
      return;
    }
  }
}

// A run of words said again and again at the end, which a window shorter than the model's 30 s
// brings: the model goes on writing what it heard. Runs of one word are left alone ("no no").
void WhisperEngine::dropRepeats(Transcript& transcript) const {
  std::vector<std::string> plain;
  for (const Word& word : transcript.words) plain.push_back(plainWord(word.text));
  std::size_t kept = plain.size();
  for (std::size_t run = 2; 2 * run <= kept; ++run) {
    while (2 * run <= kept &&
           std::equal(plain.begin() + static_cast<std::ptrdiff_t>(kept - run),
                      plain.begin() + static_cast<std::ptrdiff_t>(kept),
                      plain.begin() + static_cast<std::ptrdiff_t>(kept - 2 * run)))
      kept -= run;
  }
  if (kept == plain.size()) return;
  transcript.words.resize(kept);
  transcript.text = joinedWords(transcript.words);
}

std::size_t WhisperEngine::leadInSamples() const {
  return samplesOf(kCutLeadSeconds);
}

void WhisperEngine::startAfterCut(std::size_t cutAt, const std::vector<std::string>& wordsBefore) {
  settledUpTo_ = cutAt;
  wordsBeforeCut_.clear();
  for (const std::string& word : wordsBefore) wordsBeforeCut_.push_back(plainWord(word));
  detector_.speechGoesOn();
}

// The speech since the last decoding, or since it began if that was later.
std::size_t WhisperEngine::undecodedSpeechSamples() const {
  if (!detector_.inSpeech()) return 0;
  std::size_t speechStart =
      detector_.stretchStart() - std::min(detector_.stretchStart(), stretchBegan_);
  return heard_ - std::min(heard_, std::max(decodedUpTo_, speechStart));
}

std::size_t WhisperEngine::speechTailSamples() const {
  return speech::SpeechDetector::kEndFrames * speech::SpeechDetector::kFrameSamples;
}

std::vector<std::string> WhisperEngine::hypothesis() {
  std::vector<std::string> words;
  for (const speech::EngineWord& word : settled_) words.push_back(word.text);
  if (!decoded_) return words;
  if (decoded_->words.empty()) {
    for (std::string& word : speech::splitTokens(decoded_->text)) words.push_back(std::move(word));
    return words;
  }
  for (const Word& word : decoded_->words) words.push_back(word.text);
  return words;
}

speech::EngineWord WhisperEngine::placed(const Word& word) const {
  return {
      .text = word.text,
      .start = keptFrom_ + static_cast<std::size_t>(word.startMs) * kSamplesPerMs,
      .end = keptFrom_ + static_cast<std::size_t>(word.endMs) * kSamplesPerMs,
      .probability = word.confidence,
  };
}

std::vector<speech::EngineWord> WhisperEngine::words(bool withProbabilities) {
  std::vector<speech::EngineWord> words = settled_;
  if (decoded_) {
    for (const Word& word : decoded_->words) words.push_back(placed(word));
  }
  if (!withProbabilities) {
    for (speech::EngineWord& word : words) word.probability = 0;
  }
  return words;
}

bool WhisperEngine::isNoise(std::size_t) {
  return false;
}

std::vector<std::string> WhisperEngine::alternatives() {
  std::vector<std::string> alternatives;
  if (!decoded_) return alternatives;
  std::string settled;
  for (const speech::EngineWord& word : settled_) settled += word.text + " ";
  for (const std::string& alternative : decoded_->alternatives)
    alternatives.push_back(settled + alternative);
  return alternatives;
}

}  // namespace earshot::whisper
