#include "engines/whisper/search.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "base/text.h"

namespace earshot::whisper {
namespace {

constexpr float kTemperatures[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
constexpr float kCompressionLimit = 2.4f;
constexpr float kLogProbFloor = -1.0f;
constexpr float kNoSpeechLimit = 0.6f;
constexpr int kMaxPromptTokens = 223;
constexpr int kMaxBeams = 16;
constexpr int kMaxSampledTokens = 224;  // half the decoder's positions, as the reference
constexpr int kFramesPerSecond = 50;    // of the encoder
constexpr int kMsPerFrame = 1000 / kFramesPerSecond;
constexpr float kNever = -std::numeric_limits<float>::infinity();
// U+FFFD, which the tokenizer writes for bytes that are not UTF-8.
constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";

// Four floats at once, in the vectors every machine of the kind has.
using Floats = float __attribute__((vector_size(16)));
using Integers = std::int32_t __attribute__((vector_size(16)));

// exp(x) for x ≤ 0 to about 1e-7: a power of two times a polynomial on the remainder. Below
// −87 it gives about 1.6e-38.
Floats expNonPositive(Floats x) {
  x = x < -87.0f ? Floats{} - 87.0f : x;
  const Floats round = Floats{} + 12582912.0f;  // 1.5 · 2²³: adding it rounds to an integer
  Floats n = (x * 1.44269504f + round) - round;
  Floats r = x - n * 0.693145751953125f - n * 1.428606765330187e-6f;
  Floats p = Floats{} + 1.0f / 720;
  for (float c : {1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f}) p = p * r + c;
  Integers bits = (__builtin_convertvector(n, Integers) + 127) << 23;
  Floats scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

double logSumExp(const std::vector<float>& logits) {
  const float top = *std::max_element(logits.begin(), logits.end());
  if (top == kNever) return kNever;
  constexpr std::size_t kLanes = sizeof(Floats) / sizeof(float);
  Floats lanes{};
  std::size_t i = 0;
  for (; i + kLanes <= logits.size(); i += kLanes) {
    Floats values;
    std::memcpy(&values, logits.data() + i, sizeof values);
    lanes += expNonPositive(values - top);
  }
  double sum = 0;
  for (; i < logits.size(); ++i) sum += std::exp(double(logits[i] - top));
  for (std::size_t k = 0; k < kLanes; ++k) sum += lanes[k];
  return top + std::log(sum);
}

struct Hypothesis {
  std::vector<int> tokens;
  std::vector<float> probabilities;
  double sumLogProb = 0;  // of the tokens, and of end-of-text when it came
  bool ended = false;     // end-of-text came before the bound
};

class Searcher {
 public:
  Searcher(TokenDecoder& decoder, const Tokenizer& tokenizer, const GenerationRules& rules,
           const SearchOptions& options)
      : decoder_(decoder),
        tokenizer_(tokenizer),
        rules_(rules),
        options_(options),
        random_(options.seed) {}

  std::optional<Transcript> run(std::string& error);

 private:
  bool start(Transcript& transcript, std::string& error);
  void suppress(std::vector<float>& logits, bool first) const;
  Hypothesis sample(float temperature);
  std::vector<Hypothesis> beam();
  void timeWords(Transcript& transcript);

  TokenDecoder& decoder_;
  const Tokenizer& tokenizer_;
  const GenerationRules& rules_;
  const SearchOptions& options_;
  std::mt19937_64 random_;
  int startOfTranscriptAt_ = 0;  // its position: after the prompt
  int startLength_ = 0;
  int maxTokens_ = 0;
  std::vector<float> firstLogits_;  // of the first text token
  int fed_ = 0;                     // the kept attempt's tokens the decoder holds after the start
};

// Feeds the prompt and the start sequence; the no-speech probability and the language come
// from the logits at the start-of-transcript position.
bool Searcher::start(Transcript& transcript, std::string& error) {
  if (!(options_.audioSeconds > 0) || !std::isfinite(options_.audioSeconds) ||
      options_.beamSize < 1 || options_.beamSize > kMaxBeams || !(options_.tokensPerSecond > 0) ||
      options_.minTokens < 1) {
    error = "the search's options are out of range";
    return false;
  }
  std::vector<int> head;
  if (!options_.prompt.empty()) {
    head.push_back(rules_.startOfPrevious);
    auto from = options_.prompt.size() > kMaxPromptTokens ? options_.prompt.end() - kMaxPromptTokens
                                                          : options_.prompt.begin();
    for (auto it = from; it != options_.prompt.end(); ++it) {
      if (*it < 0 || *it >= tokenizer_.size() || tokenizer_.isSpecial(*it)) {
        error = "the prompt holds " + std::to_string(*it) + ", not a text token";
        return false;
      }
      head.push_back(*it);
    }
  }
  startOfTranscriptAt_ = int(head.size());
  head.push_back(rules_.startOfTranscript);
  decoder_.truncate(0);
  std::vector<float> logits;
  decoder_.feed(head, logits);
  if (int(logits.size()) != rules_.vocabulary) {
    error = "the decoder gives " + std::to_string(logits.size()) + " logits, the model's rules " +
            std::to_string(rules_.vocabulary);
    return false;
  }
  const double total = logSumExp(logits);
  transcript.noSpeechProb = float(std::exp(logits[rules_.noSpeech] - total));

  std::vector<int> rest;
  transcript.language = "en";
  if (rules_.multilingual) {
    auto language = rules_.languages.end();
    if (options_.language == "auto") {
      for (auto it = rules_.languages.begin(); it != rules_.languages.end(); ++it) {
        if (language == rules_.languages.end() || logits[it->second] > logits[language->second]) {
          language = it;
        }
      }
    } else {
      language = rules_.languages.find(options_.language);
    }
    if (language == rules_.languages.end()) {
      error = "the model knows no language \"" + options_.language + "\"";
      return false;
    }
    transcript.language = language->first;
    rest = {language->second, rules_.transcribe};
  }
  rest.push_back(rules_.noTimestamps);
  decoder_.feed(rest, firstLogits_);
  startLength_ = decoder_.length();
  double bound = std::ceil(options_.audioSeconds * options_.tokensPerSecond);
  maxTokens_ =
      int(std::min<double>({std::max<double>(options_.minTokens, bound), double(kMaxSampledTokens),
                            double(rules_.maxLength - startLength_ - 1)}));
  if (maxTokens_ < 1) {
    error = "the prompt leaves the decoder no room";
    return false;
  }
  return true;
}

// A logit that is not a number (a broken model) counts as never.
void Searcher::suppress(std::vector<float>& logits, bool first) const {
  for (float& l : logits) {
    if (std::isnan(l)) l = kNever;
  }
  for (int id : rules_.suppress) logits[id] = kNever;
  if (first) {
    for (int id : rules_.beginSuppress) logits[id] = kNever;
  }
}

// Greedy at temperature 0, else sampled from the logits divided by the temperature; the
// probabilities are the logits' own (temperature 1), after the suppress rules.
Hypothesis Searcher::sample(float temperature) {
  Hypothesis h;
  decoder_.truncate(startLength_);
  std::vector<float> logits = firstLogits_;
  std::vector<double> cumulative;
  for (int step = 0;; ++step) {
    suppress(logits, step == 0);
    const double total = logSumExp(logits);
    int token = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
    if (temperature > 0) {
      cumulative.resize(logits.size());
      double sum = 0;
      for (std::size_t i = 0; i < logits.size(); ++i) {
        sum += std::exp((logits[i] - logits[token]) / temperature);
        cumulative[i] = sum;
      }
      double u = double(random_() >> 11) * 0x1.0p-53 * sum;
      token = int(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
      token = std::min(token, int(logits.size()) - 1);
    }
    const double logProb = logits[token] - total;
    h.sumLogProb += logProb;
    if (token == rules_.endOfText) {
      h.ended = true;
      break;
    }
    h.tokens.push_back(token);
    h.probabilities.push_back(float(std::exp(logProb)));
    if (int(h.tokens.size()) == maxTokens_) break;
    decoder_.feed(std::span(&token, 1), logits);
  }
  fed_ = int(h.tokens.size()) - (h.ended ? 0 : 1);
  return h;
}

// Beam search as the reference's: each beam offers its beamSize + 1 likeliest next tokens,
// the best beamSize that do not end stay, those that end ahead of them are finished, until
// beamSize have finished or the bound stops the rest. Finished hypotheses rank by their
// log-probability per token.
std::vector<Hypothesis> Searcher::beam() {
  struct Beam {
    std::unique_ptr<TokenDecoder> decoder;  // null: the caller's, at the start sequence
    Hypothesis h;
    std::vector<float> logits;
  };
  struct Candidate {
    double score;
    int beam, token;
    float logProb;
  };
  const int width = options_.beamSize;
  decoder_.truncate(startLength_);
  std::vector<Beam> live;
  live.push_back({nullptr, {}, firstLogits_});
  std::vector<Hypothesis> finished, unfinished;
  for (int step = 0; !live.empty(); ++step) {
    std::vector<Candidate> candidates;
    for (int b = 0; b < int(live.size()); ++b) {
      std::vector<float>& logits = live[b].logits;
      suppress(logits, step == 0);
      const double total = logSumExp(logits);
      std::vector<int> ids(logits.size());
      for (int i = 0; i < int(ids.size()); ++i) ids[i] = i;
      const int offers = std::min(width + 1, int(ids.size()));
      std::partial_sort(ids.begin(), ids.begin() + offers, ids.end(), [&](int a, int c) {
        return logits[a] > logits[c] || (logits[a] == logits[c] && a < c);
      });
      for (int k = 0; k < offers; ++k) {
        float logProb = float(logits[ids[k]] - total);
        if (logProb == kNever) continue;
        candidates.push_back({live[b].h.sumLogProb + logProb, b, ids[k], logProb});
      }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& c) { return a.score > c.score; });
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
      if (c.token == rules_.endOfText) {
        if (int(finished.size()) < width) {
          Hypothesis h = live[c.beam].h;
          h.sumLogProb = c.score;
          h.ended = true;
          finished.push_back(std::move(h));
        }
      } else {
        kept.push_back(c);
        if (int(kept.size()) == width) break;
      }
    }
    if (int(finished.size()) >= width) break;
    std::vector<int> children(live.size(), 0);
    for (const Candidate& c : kept) ++children[c.beam];
    std::vector<Beam> next;
    for (const Candidate& c : kept) {
      Beam& parent = live[c.beam];
      Beam child{nullptr, parent.h, {}};
      child.h.tokens.push_back(c.token);
      child.h.probabilities.push_back(std::exp(c.logProb));
      child.h.sumLogProb = c.score;
      if (int(child.h.tokens.size()) == maxTokens_) {
        unfinished.push_back(std::move(child.h));
        continue;
      }
      if (--children[c.beam] == 0 && parent.decoder) {
        child.decoder = std::move(parent.decoder);
      } else {
        child.decoder = parent.decoder ? parent.decoder->clone() : decoder_.clone();
      }
      child.decoder->feed(std::span(&c.token, 1), child.logits);
      next.push_back(std::move(child));
    }
    live = std::move(next);
  }
  for (Hypothesis& h : unfinished) {
    if (int(finished.size()) < width) finished.push_back(std::move(h));
  }
  if (finished.empty()) finished.emplace_back();  // every token was suppressed
  auto perToken = [](const Hypothesis& h) {
    return h.sumLogProb / double(std::max<std::size_t>(1, h.tokens.size()));
  };
  std::stable_sort(finished.begin(), finished.end(), [&](const Hypothesis& a, const Hypothesis& c) {
    return perToken(a) > perToken(c);
  });
  fed_ = 0;
  return finished;
}

// The alignment heads over the kept tokens and end-of-text, which the decoder is fed.
void Searcher::timeWords(Transcript& transcript) {
  const int count = int(transcript.tokens.size());
  if (count == 0) return;
  std::vector<int> rest(transcript.tokens.begin() + fed_, transcript.tokens.end());
  rest.push_back(rules_.endOfText);
  decoder_.truncate(startLength_ + fed_);
  std::vector<float> logits;
  decoder_.feed(rest, logits);
  const int frames = decoder_.audioFrames();
  // Whole frames of audio only, as the reference counts them.
  const int speechFrames = std::clamp(
      int(std::floor(options_.audioSeconds * kFramesPerSecond + 1e-6)), 1, std::max(frames, 1));
  std::vector<int> starts =
      alignPositions(decoder_.alignmentAttention(), decoder_.length(), frames, speechFrames,
                     startOfTranscriptAt_, startLength_ - 1, count + 1);
  if (int(starts.size()) != count + 1) return;
  transcript.words =
      groupWords(tokenizer_, transcript.tokens, transcript.tokenProbabilities, starts, kMsPerFrame);
}

std::optional<Transcript> Searcher::run(std::string& error) {
  Transcript started;  // the no-speech probability and the language
  if (!start(started, error)) return std::nullopt;
  Transcript transcript;
  int keptFed = 0;
  for (float temperature : kTemperatures) {
    std::vector<Hypothesis> ranked;
    if (temperature == 0 && options_.beamSize > 1) {
      ranked = beam();
    } else {
      ranked.push_back(sample(temperature));
    }
    const Hypothesis& best = ranked.front();
    Transcript attempt = started;
    attempt.tokens = best.tokens;
    attempt.tokenProbabilities = best.probabilities;
    attempt.text = text::trimWhitespaceAndNewlines(tokenizer_.decode(best.tokens));
    attempt.avgLogProb = float(best.sumLogProb / double(best.tokens.size() + 1));
    attempt.compressionRatio = compressionRatio(attempt.text);
    attempt.temperature = temperature;
    // A sampled attempt that ends mid-character wrote bytes no text has: not a transcript.
    const bool brokenText =
        temperature > 0 && attempt.text.find(kReplacementCharacter) != std::string::npos;
    attempt.looping = attempt.compressionRatio > kCompressionLimit || !best.ended || brokenText;
    attempt.silent = attempt.noSpeechProb > kNoSpeechLimit && attempt.avgLogProb < kLogProbFloor;
    for (std::size_t i = 1; i < ranked.size(); ++i) {
      std::string text = text::trimWhitespaceAndNewlines(tokenizer_.decode(ranked[i].tokens));
      if (text.empty() || text == attempt.text ||
          std::find(attempt.alternatives.begin(), attempt.alternatives.end(), text) !=
              attempt.alternatives.end()) {
        continue;
      }
      attempt.alternatives.push_back(std::move(text));
    }
    const bool settled = !options_.fallback || attempt.silent ||
                         (!attempt.looping && attempt.avgLogProb >= kLogProbFloor);
    // When no temperature settles, the likeliest attempt that does not loop is kept: the
    // higher temperatures sample ever less likely tokens, words that were never said.
    const bool likelier = temperature == kTemperatures[0] || transcript.looping ||
                          (!attempt.looping && attempt.avgLogProb > transcript.avgLogProb);
    // The decoder holds the tokens of the last attempt only.
    keptFed = settled || likelier ? fed_ : 0;
    if (settled || likelier) transcript = std::move(attempt);
    if (settled) break;
  }
  fed_ = keptFed;
  if (transcript.silent) {
    transcript.text.clear();
    transcript.tokens.clear();
    transcript.tokenProbabilities.clear();
    transcript.alternatives.clear();
  } else if (options_.wordTimes) {
    timeWords(transcript);
  }
  return transcript;
}

}  // namespace

std::optional<Transcript> search(TokenDecoder& decoder, const Tokenizer& tokenizer,
                                 const GenerationRules& rules, const SearchOptions& options,
                                 std::string& error) {
  return Searcher(decoder, tokenizer, rules, options).run(error);
}

float compressionRatio(const std::string& text) {
  uLongf size = compressBound(uLong(text.size()));
  std::vector<Bytef> compressed(size);
  if (compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                uLong(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
      size == 0) {
    return 0;
  }
  return float(text.size()) / float(size);
}

}  // namespace earshot::whisper
