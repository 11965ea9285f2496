#include "engines/pocketsphinx/decoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "engines/pocketsphinx/cepstral_mean.h"
#include "engines/pocketsphinx/dictionary_file.h"
#include "engines/pocketsphinx/model_check.h"
#include "engines/pocketsphinx/word_marks.h"

namespace earshot::pocketsphinx {
namespace {

// Context words are scored as if they were this word, which the language model knows in the
// places where names go ("call john", "with john", "tell john the").
constexpr const char* kContextTag = "john";

// At most this many additions of context words (the engine's limit on word classes).
constexpr int kMaxContextClasses = 127;

// Chosen by word error rate, CPU time and the delay of the final result on the fixture set:
// the forward flat pass costs a third more time and a final result that comes 300 ms after an
// 11 s utterance ends; a bound on word exits per frame keeps the lattice, and with it the
// best-path search, small; scoring the two best Gaussians per frame instead of four saves a
// seventh. Re-measured on real recordings beside the fixtures, each file on a fresh decoder,
// once the cepstral mean follows the speech (cepstral_mean.h): beams, -topn, -fwdflat, -lw,
// -wip and the detector's settings each moved the word error rate by at most two errors of 106
// real words, while the mean alone took it from 39.6 % to 27.4 % (fixtures 11.0 % to 6.6 %).
// The search covers the language model's whole vocabulary (real speech 27.4 % to 23.6 %, and
// the names the dictionary holds); the phone-loop lookahead of three frames wins back the
// decoding time that costs, at the same error rates.
const char* const kDecoderArguments[] = {
    "-fwdflat",  "no",   "-bestpath", "yes", "-maxwpf",    "10",
    "-maxhmmpf", "3000", "-topn",     "2",   "-pl_window", "3",
};

// The acoustic model's phones. Constant data only: the decoding thread may still run while
// the process exits and static objects are destroyed.
constexpr std::string_view kModelPhones[] = {
    "AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
    "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
    "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};

static_assert(std::is_same_v<mfcc_t, float>, "the cepstral mean is kept in floats");

int phoneCount(std::string_view phones) {
  int count = 0;
  bool inPhone = false;
  for (char c : phones) {
    if (c != ' ' && !inPhone) ++count;
    inPhone = c != ' ';
  }
  return count;
}

bool isModelPhone(std::string_view phone) {
  return std::find(std::begin(kModelPhones), std::end(kModelPhones), phone) !=
         std::end(kModelPhones);
}

bool validPhones(std::string_view phones) {
  bool any = false;
  std::size_t pos = 0;
  while (pos < phones.size()) {
    std::size_t end = phones.find(' ', pos);
    if (end == std::string_view::npos) end = phones.size();
    if (end > pos) {
      if (!isModelPhone(phones.substr(pos, end - pos))) return false;
      any = true;
    }
    pos = end + 1;
  }
  return any;
}

// No message is even formatted, and the configuration listing has nowhere to go. Once per
// process, before the first decoder exists: decoding threads read these settings.
void silenceEngineLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_callback(nullptr, nullptr);
    err_set_logfp(nullptr);
  });
}

// The model and the log tables it scores with, which it keeps using but does not own.
struct LanguageModel {
  ngram_model_t* model = nullptr;
  logmath_t* logmath = nullptr;
};

LanguageModel readLanguageModel(const std::string& path) {
  LanguageModel result;
  result.logmath = logmath_init(1.0001, 0, TRUE);
  if (!result.logmath) return result;
  result.model = ngram_model_read(nullptr, path.c_str(), NGRAM_AUTO, result.logmath);
  return result;
}

void freeLanguageModel(const LanguageModel& languageModel) {
  if (languageModel.model) ngram_model_free(languageModel.model);
  if (languageModel.logmath) logmath_free(languageModel.logmath);
}

}  // namespace

ModelFiles installedModel() {
  std::string dir = EARSHOT_SPEECH_MODEL_DIR;
  return {dir + "/en-us", dir + "/en-us.lm.bin", dir + "/cmudict-en-us.dict"};
}

std::unique_ptr<Decoder> Decoder::load(const ModelFiles& files) {
  silenceEngineLog();
  ModelCheck check(files, [] { return packageChecksums(kModelPackage); });
  if (!check.structureSound()) return nullptr;

  // The language model loads on a thread of its own while the acoustic model loads here.
  std::future<LanguageModel> languageModel =
      std::async(std::launch::async, readLanguageModel, files.languageModel);

  std::vector<const char*> arguments = {"-hmm", files.acousticModel.c_str()};
  arguments.insert(arguments.end(), std::begin(kDecoderArguments), std::end(kDecoderArguments));
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(arguments.size()),
                                    const_cast<char**>(arguments.data()), TRUE);
  ps_decoder_t* decoder = config ? ps_init(config) : nullptr;
  if (config) cmd_ln_free_r(config);
  bool dictionaryReadable = access(files.dictionary.c_str(), R_OK) == 0;

  LanguageModel model = languageModel.get();
  bool usable = check.passed() && decoder && dictionaryReadable && model.model &&
                ngram_wid(model.model, "</s>") != NGRAM_INVALID_WID;
  if (!usable) {
    if (decoder) ps_free(decoder);
    freeLanguageModel(model);
    return nullptr;
  }

  // Read without the decoder's configuration, the model still has neutral weights.
  cmd_ln_t* decoderConfig = ps_get_config(decoder);
  ngram_model_apply_weights(model.model, cmd_ln_float32_r(decoderConfig, "-lw"),
                            cmd_ln_float32_r(decoderConfig, "-wip"));
  return std::unique_ptr<Decoder>(
      new Decoder(decoder, model.model, model.logmath, files.dictionary));
}

Decoder::Decoder(ps_decoder_s* decoder, ngram_model_s* languageModel, logmath_s* logmath,
                 std::string dictionaryPath)
    : decoder_(decoder),
      languageModel_(languageModel),
      logmath_(logmath),
      dictionaryPath_(std::move(dictionaryPath)) {
  cmd_ln_t* config = ps_get_config(decoder_);
  double samplesPerFrame = cmd_ln_float32_r(config, "-samprate") / cmd_ln_int32_r(config, "-frate");
  speechTailSamples_ =
      static_cast<std::size_t>(cmd_ln_int32_r(config, "-vad_postspeech") * samplesPerFrame);
  CepstralMean::start(meanState());
}

MeanState Decoder::meanState() {
  cmn_t* cmn = ps_get_feat(decoder_)->cmn_struct;
  return {cmn->cmn_mean, cmn->sum, &cmn->nframe, cmn->veclen};
}

Decoder::~Decoder() {
  ps_free(decoder_);
  freeLanguageModel({languageModel_, logmath_});
}

bool Decoder::loadSearch() {
  return addLanguageModelWords() && buildSearch();
}

bool Decoder::addLanguageModelWords() {
  std::optional<std::string> dictionary = readDictionaryFile(dictionaryPath_);
  if (!dictionary) return false;
  std::size_t added = 0;
  std::string word, phones;
  forEachDictionaryEntry(*dictionary, [&](std::string_view entry, std::string_view baseWord,
                                          std::string_view entryPhones) {
    word.assign(baseWord);
    if (!inLanguageModel(word)) return;
    word.assign(entry);
    phones.assign(entryPhones);
    if (ps_add_word(decoder_, word.c_str(), phones.c_str(), FALSE) >= 0) ++added;
  });
  return added > 0;
}

bool Decoder::buildSearch() {
  searchBuilt_ =
      ps_set_lm(decoder_, "lm", languageModel_) == 0 && ps_set_search(decoder_, "lm") == 0;
  return searchBuilt_;
}

void Decoder::startRun() {
  CepstralMean::start(meanState());
}

bool Decoder::startUtterance() {
  return searchBuilt_ && ps_start_utt(decoder_) == 0;
}

bool Decoder::process(const std::int16_t* samples, std::size_t count) {
  CepstralMean::Sums before = CepstralMean::sums(meanState());
  if (ps_process_raw(decoder_, samples, count, FALSE, FALSE) < 0) return false;
  CepstralMean::update(meanState(), before);
  return true;
}

bool Decoder::endUtterance() {
  return ps_end_utt(decoder_) == 0;
}

std::vector<std::string> Decoder::hypothesis() {
  const char* text = ps_get_hyp(decoder_, nullptr);
  return text ? plainWords(text) : std::vector<std::string>{};
}

std::vector<HeardWord> Decoder::heardWords() {
  std::vector<HeardWord> words;
  for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
    const char* word = ps_seg_word(seg);
    if (isFiller(word)) continue;
    int first, last;
    ps_seg_frames(seg, &first, &last);
    char* phones = ps_lookup_word(decoder_, word);
    words.push_back({last - first + 1, phones ? phoneCount(phones) : 0});
    ckd_free(phones);
  }
  return words;
}

bool Decoder::inSpeech() {
  return ps_get_in_speech(decoder_) != 0;
}

std::optional<std::string> Decoder::pronunciation(const std::string& word) {
  char* phones = ps_lookup_word(decoder_, word.c_str());
  if (!phones) return std::nullopt;
  std::string result = phones;
  ckd_free(phones);
  return result;
}

bool Decoder::inLanguageModel(const std::string& word) const {
  return ngram_wid(languageModel_, word.c_str()) != NGRAM_INVALID_WID;
}

bool Decoder::addWords(const std::vector<NewWord>& words) {
  std::vector<const NewWord*> accepted;
  std::vector<std::string> classWords;
  std::unordered_set<std::string_view> names;
  bool classAvailable = contextClasses_ < kMaxContextClasses &&
                        ngram_wid(languageModel_, kContextTag) != NGRAM_INVALID_WID;
  for (const NewWord& word : words) {
    // Alternates and unknown phones are refused; so is a word the language model could not
    // score, which the engine would add to its n-gram model, where it breaks later lookups.
    if (word.name.empty() || word.name.find_first_of("() \t") != std::string::npos) continue;
    if (!validPhones(word.phones) || !names.insert(word.name).second) continue;
    if (pronunciation(word.name)) continue;
    if (!inLanguageModel(word.name)) {
      if (!word.contextClass || !classAvailable) continue;
      classWords.push_back(word.name);
    }
    accepted.push_back(&word);
  }
  if (accepted.empty()) return true;

  if (!classWords.empty()) {
    std::vector<char*> classNames;
    for (std::string& name : classWords) classNames.push_back(name.data());
    std::vector<float32> weights(classNames.size(), 1.0f);
    if (ngram_model_add_class(languageModel_, kContextTag, 1.0f, classNames.data(), weights.data(),
                              static_cast<int32>(classNames.size())) < 0) {
      return false;
    }
    ++contextClasses_;
  }

  bool rebuilt = false;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    bool last = i + 1 == accepted.size();
    int result = ps_add_word(decoder_, accepted[i]->name.c_str(), accepted[i]->phones.c_str(),
                             last ? TRUE : FALSE);
    rebuilt = last && result >= 0;
  }
  // The last word carries the rebuild; should it fail, the search is built afresh.
  return rebuilt || buildSearch();
}

namespace {

// The n-best list repeats hypotheses that differ only in fillers or pronunciations; this many
// are read, for the few alternatives that a final offers.
constexpr int kMostHypothesesRead = 30;

// The plain words of a hypothesis, separated by spaces.
std::string joinedPlainWords(std::string_view text) {
  std::string joined;
  for (const std::string& word : plainWords(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

}  // namespace

int Decoder::searchedFrames() {
  return ps_get_n_frames(decoder_);
}

std::vector<Decoder::Word> Decoder::words() {
  return segments(true);
}

std::vector<Decoder::Word> Decoder::wordSpans() {
  return segments(false);
}

std::vector<Decoder::Word> Decoder::segments(bool withProbabilities) {
  std::vector<Word> words;
  // Computes the posterior probabilities that the segments then carry.
  if (withProbabilities) ps_get_prob(decoder_);
  logmath_t* logmath = ps_get_logmath(decoder_);
  // Segment frames are counted on a scale of the engine's own; the first segment (the
  // sentence start) begins at the utterance's first searched frame.
  std::optional<int> firstFrame;
  for (ps_seg_t* seg = ps_seg_iter(decoder_); seg != nullptr; seg = ps_seg_next(seg)) {
    int first, last;
    ps_seg_frames(seg, &first, &last);
    if (!firstFrame) firstFrame = first;
    const char* text = ps_seg_word(seg);
    if (text == nullptr || isFiller(text)) continue;
    Word word;
    word.text = plainWord(text);
    word.firstFrame = first - *firstFrame;
    word.lastFrame = last - *firstFrame;
    if (withProbabilities) {
      int32 acoustic, language, backoff;
      word.probability = std::clamp(
          logmath_exp(logmath, ps_seg_prob(seg, &acoustic, &language, &backoff)), 0.0, 1.0);
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> Decoder::nbest() {
  std::vector<std::string> found;
  ps_nbest_t* nbest = ps_nbest(decoder_);
  for (int read = 0; nbest != nullptr && read < kMostHypothesesRead;
       ++read, nbest = ps_nbest_next(nbest)) {
    int32 score;
    const char* text = ps_nbest_hyp(nbest, &score);
    if (text == nullptr) continue;
    std::string hypothesis = joinedPlainWords(text);
    if (!hypothesis.empty()) found.push_back(std::move(hypothesis));
  }
  if (nbest != nullptr) ps_nbest_free(nbest);
  return found;
}

}  // namespace earshot::pocketsphinx
