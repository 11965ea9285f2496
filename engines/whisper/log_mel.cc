/*
 * Turns a stretch of audio into log-scaled filter features, using settings and filter weights
 * taken from a JSON text. Settings and filter lengths are checked before the private constructor
 * runs, and compute() relies on those checks when it indexes its buffers. Each frame is windowed,
 * turned into a power spectrum and summed through the filters; a second pass then rescales
 * everything against the largest value found.
 */
#include "engines/whisper/log_mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engines/whisper/json_file.h"
#include "speech/sample_rate.h"

namespace earshot::whisper {
namespace {

// Keeps log10 away from zero: a silent frame gives −10, and a window of nothing but silence ends
// as (−10 + 4) / 4 = −1.5 throughout.
constexpr double kFloor = 1e-10;
constexpr float kRange = 8;  // log10 units kept below the maximum

// The integer at `key`, when it is one within [low, high].
std::optional<int> integer(const nlohmann::json& json, const char* key, int low, int high) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_number_integer()) return std::nullopt;
  auto value = it->get<long long>();
  if (value < low || value > high) return std::nullopt;
  return int(value);
}

}  // namespace

std::optional<LogMel> LogMel::load(const std::filesystem::path& folder, std::string& error) {
  auto bytes = readModelFile(folder / "preprocessor_config.json", 16 << 20, error);
  if (!bytes) return std::nullopt;
  auto front = parse(*bytes, error);
  if (!front) error = (folder / "preprocessor_config.json").string() + ": " + error;
  return front;
}

std::optional<LogMel> LogMel::parse(std::string_view text, std::string& error) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  auto rate = integer(json, "sampling_rate", 1, 1 << 20);
  auto fftSize = integer(json, "n_fft", 2, 1 << 16);
  auto hop = integer(json, "hop_length", 1, 1 << 16);
  auto bins = integer(json, "feature_size", 1, 1024);
  auto samples = integer(json, "n_samples", 1, 1 << 30);
  if (!rate || !fftSize || !hop || !bins || !samples) {
    error = "sampling_rate, n_fft, hop_length, feature_size or n_samples missing or out of range";
    return std::nullopt;
  }
  if (*rate != speech::kSampleRate) {
    error = "a sampling rate of " + std::to_string(*rate) + " Hz, not " +
            std::to_string(speech::kSampleRate);
    return std::nullopt;
  }
  // An even n_fft has a whole half, and the n_samples minimum lets a single reflection land inside
  // the window: index −n_fft/2 maps to n_fft/2, at most n_samples − 1. Divisibility by the hop
  // makes maxFrames() exact, as in 480000 / 160 = 3000.
  if (*fftSize % 2 != 0 || *hop > *fftSize || *samples % *hop != 0 || *samples < *fftSize / 2 + 1 ||
      *samples > 600 * speech::kSampleRate) {
    error = "n_fft, hop_length and n_samples do not fit together";
    return std::nullopt;
  }
  const int frequencies = *fftSize / 2 + 1;
  auto rows = json.find("mel_filters");
  if (rows == json.end() || !rows->is_array() || int(rows->size()) != *bins) {
    error = "mel_filters is not a list of " + std::to_string(*bins) + " filters";
    return std::nullopt;
  }
  std::vector<Filter> filters;
  for (const nlohmann::json& row : *rows) {
    if (!row.is_array() || int(row.size()) != frequencies) {
      error = "a mel filter without " + std::to_string(frequencies) + " weights";
      return std::nullopt;
    }
    std::vector<float> weights;
    for (const nlohmann::json& weight : row) {
      if (!weight.is_number() || !std::isfinite(weight.get<double>()) || weight.get<double>() < 0) {
        error = "a mel filter weight that is not a finite non-negative number";
        return std::nullopt;
      }
      weights.push_back(weight.get<float>());
    }
    // Zeros at both ends are trimmed: 0, 0, 0.2, 0.5, 0 becomes first = 2 with weights 0.2, 0.5. A
    // row of zeros gets first = the row's length and no weights, so compute() reads nothing for
    // it.
    auto first = std::find_if(weights.begin(), weights.end(), [](float w) { return w > 0; });
    auto last = std::find_if(weights.rbegin(), weights.rend(), [](float w) { return w > 0; });
    Filter filter{int(first - weights.begin()), {}};
    if (first != weights.end()) filter.weights.assign(first, last.base());
    filters.push_back(std::move(filter));
  }
  return LogMel(*hop, *fftSize, *samples, std::move(filters));
}

LogMel::LogMel(int hop, int fftSize, int maxSamples, std::vector<Filter> filters)
    : hop_(hop),
      fftSize_(fftSize),
      maxSamples_(maxSamples),
      bins_(int(filters.size())),
      filters_(std::move(filters)),
      spectrum_(fftSize),
      frame_(fftSize),
      power_(fftSize / 2 + 1) {
  for (int n = 0; n < fftSize; ++n) {
    // Dividing by n_fft rather than n_fft − 1 makes the window periodic: for 4 points it is 0,
    // 0.5, 1, 0.5.
    window_.push_back(float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / fftSize)));
  }
}

bool LogMel::compute(std::span<const float> audio, int frames, std::vector<float>& features) {
  if (frames <= 0 || frames > maxFrames()) return false;
  // The window's samples from −n_fft/2 to the end of the last frame.
  const int half = fftSize_ / 2;
  const int total = maxSamples_;
  const int end = (frames - 1) * hop_ + half;
  auto sample = [&](int i) {
    // The edge sample is not repeated: −1 reads 1, and total reads total − 2.
    if (i < 0) i = -i;
    if (i >= total) i = 2 * (total - 1) - i;
    return i < int(audio.size()) ? audio[i] : 0.0f;
  };
  // Frame t starts at t · hop_ in this buffer, whose size, (frames − 1) · hop_ + n_fft, is exactly
  // what the last frame reaches.
  padded_.resize(end + half);
  for (int i = -half; i < end; ++i) padded_[i + half] = sample(i);

  features.resize(std::size_t(bins_) * frames);
  float maximum = -std::numeric_limits<float>::infinity();
  for (int t = 0; t < frames; ++t) {
    const float* start = padded_.data() + std::size_t(t) * hop_;
    for (int j = 0; j < fftSize_; ++j) frame_[j] = start[j] * window_[j];
    spectrum_.compute(frame_.data(), power_.data());
    for (int m = 0; m < bins_; ++m) {
      const Filter& filter = filters_[m];
      const float* power = power_.data() + filter.first;
      float sum = 0;
      for (std::size_t k = 0; k < filter.weights.size(); ++k) sum += filter.weights[k] * power[k];
      float value = float(std::log10(std::max(double(sum), kFloor)));
      features[std::size_t(m) * frames + t] = value;
      maximum = std::max(maximum, value);
    }
  }
  // Has to wait for the maximum over all frames. With a maximum of 1, values below −7 are raised
  // to −7, and the results span −0.75 to 1.25.
  for (float& value : features) value = (std::max(value, maximum - kRange) + 4) / 4;
  return true;
}

}  // namespace earshot::whisper
