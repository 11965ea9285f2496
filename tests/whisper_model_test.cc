/*
 * Tests model loading, encoding and decoding at two scales. A toy model with seeded random weights
 * is written to a temporary folder, so damaged files, weight types, threads and the decoder's
 * cache can be tried without a download; a real cached model is then compared with stored
 * reference results. In both, mel frames go through encode() to a window, startDecoding() opens a
 * decoder on it, and feed() yields the logits of the last token fed. The toy tests must call
 * write() before load(), while the real model is loaded once and shared by its suite.
 */
#include "engines/whisper/whisper_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "tests/whisper_models.h"

namespace earshot::whisper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the file byte for byte; one that cannot be opened gives an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// bytes are out before a following load() reads them.
void writeAll(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A Whisper model of toy dimensions with random weights, written as a hub folder would hold it.
class ToyModel : public ::testing::Test {
 protected:
  // The width of 8 splits into 4 for each of the 2 attention heads. The encoder makes one audio
  // position of two mel frames, so 6 positions allow windows of up to 12 frames.
  static constexpr int kWidth = 8, kFeedForward = 16, kVocabulary = 12, kMelBins = 4;
  static constexpr int kAudioPositions = 6, kTextPositions = 5;

  // Prepares the description of the model but writes no model files; write() does that. It assigns
  // config_ and tensors_ whole and accepts an existing folder, so a test may call it again to drop
  // its changes.
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("whisper-model-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    config_ = {{"model_type", "whisper"},
               {"d_model", kWidth},
               {"encoder_layers", 1},
               {"encoder_attention_heads", 2},
               {"encoder_ffn_dim", kFeedForward},
               {"decoder_layers", 2},
               {"decoder_attention_heads", 2},
               {"decoder_ffn_dim", kFeedForward},
               {"vocab_size", kVocabulary},
               {"num_mel_bins", kMelBins},
               {"max_source_positions", kAudioPositions},
               {"max_target_positions", kTextPositions}};
    const int d = kWidth;
    // Convolution weights are [output channels, input channels, kernel], so conv1 takes 4 mel bins
    // to 8 channels over 3 frames. The order counts: the wrong-shape case below changes entry 2,
    // conv2's weight.
    tensors_ = {{"model.encoder.conv1.weight", {d, kMelBins, 3}},
                {"model.encoder.conv1.bias", {d}},
                {"model.encoder.conv2.weight", {d, d, 3}},
                {"model.encoder.conv2.bias", {d}},
                {"model.encoder.embed_positions.weight", {kAudioPositions, d}},
                {"model.encoder.layer_norm.weight", {d}},
                {"model.encoder.layer_norm.bias", {d}},
                {"model.decoder.embed_tokens.weight", {kVocabulary, d}},
                {"model.decoder.embed_positions.weight", {kTextPositions, d}},
                {"model.decoder.layer_norm.weight", {d}},
                {"model.decoder.layer_norm.bias", {d}}};
    // Adds the tensors of one layer under the prefix `p`. An attention has 4 weights, 3 biases and
    // a norm's 2 tensors, 9 in all, and the feed-forward part has 6. An encoder layer thus gets 9
    // + 6 = 15 and a decoder layer, with its second attention, 18 + 6 = 24.
    auto block = [&](const std::string& p, bool decoder) {
      std::vector<std::string> attentions = {"self_attn"};
      if (decoder) attentions.push_back("encoder_attn");
      for (const std::string& a : attentions) {
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
          tensors_.push_back({p + a + "." + proj + ".weight", {d, d}});
          // Whisper's key projection has no bias, so none is stored.
          if (std::string(proj) != "k_proj")
            tensors_.push_back({p + a + "." + proj + ".bias", {d}});
        }
        std::string norm = a == "self_attn" ? "self_attn_layer_norm" : "encoder_attn_layer_norm";
        tensors_.push_back({p + norm + ".weight", {d}});
        tensors_.push_back({p + norm + ".bias", {d}});
      }
      // Linear weights are [outputs, inputs]: fc1 widens 8 to 16 and fc2 brings 16 back to 8.
      tensors_.push_back({p + "fc1.weight", {kFeedForward, d}});
      tensors_.push_back({p + "fc1.bias", {kFeedForward}});
      tensors_.push_back({p + "fc2.weight", {d, kFeedForward}});
      tensors_.push_back({p + "fc2.bias", {d}});
      tensors_.push_back({p + "final_layer_norm.weight", {d}});
      tensors_.push_back({p + "final_layer_norm.bias", {d}});
    };
    // These calls must agree with encoder_layers 1 and decoder_layers 2 in config_, or the loader
    // would look for layers the file lacks.
    block("model.encoder.layers.0.", false);
    block("model.decoder.layers.0.", true);
    block("model.decoder.layers.1.", true);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes config.json and model.safetensors with weights of type `dtype` (F32, F16 or BF16);
  // returns the safetensors file's bytes. The weights are multiples of 1/32, exact in all three.
  std::string write(const std::string& dtype = "F32") {
    // Both files come from config_ and tensors_ as they stand at the call, so a test changes those
    // first and then writes.
    writeAll(dir_ / "config.json", config_.dump());
    json header = json::object();
    std::string data;
    // A fresh generator with a fixed seed gives the same weights on each call, whatever the dtype.
    // A tensor added at the end leaves the draws of those before it unchanged.
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    for (const auto& [name, shape] : tensors_) {
      size_t count = 1;
      for (int64_t dim : shape) count *= dim;
      const size_t width = dtype == "F32" ? 4 : 2;
      // Offsets count from the start of the data, not of the file, with the end exclusive. The
      // first tensor has 8·4·3 = 96 values: [0, 384] as F32, [0, 192] in the 2-byte types.
      header[name] = {{"dtype", dtype},
                      {"shape", shape},
                      {"data_offsets", {data.size(), data.size() + width * count}}};
      for (size_t i = 0; i < count; ++i) {
        float value = std::round(normal(random) * 32) / 32;
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        // BF16 is the upper half of an F32: 0.5 is 0x3f000000 and becomes 0x3f00.
        if (dtype == "BF16") bits >>= 16;
        // The exponent bias goes from 127 to 15, a difference of 112. For 0.5 the exponent 126
        // becomes 14, giving 0x3800; the smallest nonzero weight, 1/32, has 122 and becomes 10,
        // still a normal number.
        if (dtype == "F16" && value != 0)  // a normal number with 10 bits of mantissa or fewer
          bits = ((bits >> 16) & 0x8000) | ((((bits >> 23) & 0xff) - 112) << 10) |
                 ((bits >> 13) & 0x3ff);
        // Zero has exponent 0, from which 112 cannot be taken, so only its sign bit is carried
        // over; rounding a small negative draw gives -0.
        if (dtype == "F16" && value == 0) bits = (bits >> 16) & 0x8000;
        // Takes the first `width` bytes of `bits`, which are its low ones on a little-endian
        // machine, the byte order safetensors uses.
        data.append(reinterpret_cast<const char*>(&bits), width);
      }
    }
    std::string text = header.dump();
    std::string file(8, '\0');
    // The file opens with the header's length as 8 little-endian bytes: 300 = 0x012c is stored as
    // 2c 01 and six zeros. The JSON text and then the data follow.
    for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    file += text + data;
    writeAll(dir_ / "model.safetensors", file);
    return file;
  }

  // Reads what the folder holds at this moment, so a change to config_ or tensors_ has no effect
  // until write() is called.
  std::unique_ptr<WhisperModel> load(std::string* error) {
    return WhisperModel::load(dir_.string(), error);
  }

  // One row of `frames` values per mel bin, the same on each call with the same length. The sine
  // runs on across the rows, so a shorter window is not the beginning of a longer one.
  std::vector<float> mel(int frames) {
    std::vector<float> values(static_cast<size_t>(kMelBins) * frames);
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.7f * i);
    return values;
  }

  fs::path dir_;
  json config_;
  // Names and shapes in file order; the tests reach entries by index and from the end.
  std::vector<std::pair<std::string, std::vector<int64_t>>> tensors_;
};

TEST_F(ToyModel, BrokenFilesGiveAnErrorNotAModel) {
  // As write() repeats the same bytes for the same description, this copy also stands for the
  // files each case starts from.
  const std::string good = write();
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* message;
  };
  // Cutting 100 bytes removes the last three tensors of 32 bytes each and 4 bytes of the fc2
  // weight before them. The first 40 bytes hold the length field and only 32 bytes of header, so
  // the stated length runs past the file.
  const Case cases[] = {
      {"truncated data",
       [&] { writeAll(dir_ / "model.safetensors", good.substr(0, good.size() - 100)); },
       "past the end"},
      {"truncated header", [&] { writeAll(dir_ / "model.safetensors", good.substr(0, 40)); },
       "past the end"},
      {"too short", [&] { writeAll(dir_ / "model.safetensors", "abc"); }, "too short"},
      {"header not JSON",
       [&] {
         std::string bad = good;
         // Byte 8 is the header's opening brace, right after the length field.
         bad[8] = '!';
         writeAll(dir_ / "model.safetensors", bad);
       },
       "not a JSON object"},
      {"no model file", [&] { fs::remove(dir_ / "model.safetensors"); }, "model.safetensors"},
      {"wrong shape",
       [&] {
         tensors_[2].second = {kWidth, kWidth, 5};
         write();
       },
       "model.encoder.conv2.weight has the shape [8,8,5], not [8,8,3]"},
      {"missing tensor",
       [&] {
         // Drops the last decoder layer's final_layer_norm.bias, which leaves a well-formed file
         // that lacks one tensor.
         tensors_.pop_back();
         write();
       },
       "no tensor"},
      {"unknown architecture",
       [&] {
         config_["model_type"] = "wav2vec2";
         write();
       },
       "unknown architecture \"wav2vec2\""},
      {"bad dimension",
       [&] {
         // The width of 8 does not divide among 3 heads.
         config_["encoder_attention_heads"] = 3;
         write();
       },
       "multiple of the attention heads"},
      {"no config", [&] { fs::remove(dir_ / "config.json"); }, "config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's edits to the description, and write() then restores both files,
    // so exactly one thing is wrong at each load.
    SetUp();
    write();
    c.spoil();
    std::string error;
    EXPECT_EQ(load(&error), nullptr);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST_F(ToyModel, HalfAndBfloat16WeightsLoadAsTheirFloats) {
  std::vector<float> expected;
  for (const char* dtype : {"F32", "F16", "BF16"}) {
    SCOPED_TRACE(dtype);
    write(dtype);
    std::string error;
    auto model = load(&error);
    ASSERT_TRUE(model) << error;
    // The temporary mel vector lives to the end of this whole expression, so its pointer stays
    // valid while encode() runs.
    auto decoder = model->startDecoding(model->encode(mel(10).data(), 10), {});
    std::vector<float> logits;
    const std::vector<int> tokens = {3, 1, 4};
    decoder->feed(tokens, logits);
    // The F32 pass sets the expectation. The later ones must equal it exactly, as the stored
    // weights widen to the very same floats.
    if (expected.empty()) expected = logits;
    EXPECT_EQ(logits, expected);
  }
}

// Fine-tunes may store the output projection apart from the token embedding.
TEST_F(ToyModel, OutputProjectionOfItsOwnWhenPresent) {
  auto logits = [&] {
    write();
    std::string error;
    auto model = load(&error);
    // ASSERT_TRUE returns without a value, which a lambda returning a vector cannot do; hence
    // EXPECT_TRUE and the empty result, which the size check below would catch.
    EXPECT_TRUE(model) << error;
    if (!model) return std::vector<float>();
    auto decoder = model->startDecoding(model->encode(mel(4).data(), 4), {});
    std::vector<float> out;
    int token = 2;
    decoder->feed({&token, 1}, out);
    return out;
  };
  const std::vector<float> tied = logits();
  // Added last, so the other weights keep their values and a change in the logits comes from this
  // tensor alone.
  tensors_.push_back({"proj_out.weight", {kVocabulary, kWidth}});
  const std::vector<float> own = logits();
  ASSERT_EQ(own.size(), tied.size());
  EXPECT_NE(own, tied);
  // A projection of width 9 must be an error, not a silent return to the token embedding.
  tensors_.back().second = {kVocabulary, kWidth + 1};
  write();
  std::string error;
  EXPECT_EQ(load(&error), nullptr);
  EXPECT_NE(error.find("proj_out.weight has the shape"), std::string::npos) << error;
}

// The model is read-only after load: threads encode and decode with it at once, each with its
// own decoders, and get what one thread alone gets.
TEST_F(ToyModel, OneModelServesThreadsAtOnce) {
  write();
  std::string error;
  auto model = load(&error);
  ASSERT_TRUE(model) << error;
  // The decoder and the vectors are local to each call, so the model is all that concurrent calls
  // share.
  auto run = [&] {
    auto decoder = model->startDecoding(model->encode(mel(12).data(), 12), {{1, 0}});
    std::vector<float> logits;
    for (int token : {2, 7, 5}) decoder->feed({&token, 1}, logits);
    const std::vector<float> attention = decoder->alignmentAttention()[0];
    // Joins the last step's 12 logits to the attention of 3 tokens over 6 audio frames, 18 values,
    // so one comparison of 30 covers both.
    logits.insert(logits.end(), attention.begin(), attention.end());
    return logits;
  };
  const std::vector<float> expected = run();
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<std::vector<float>> results(3);
  std::vector<std::thread> threads;
  for (auto& result : results)
    threads.emplace_back([&] {
      // Twenty rounds make the threads likely to overlap; the last round's result is the one
      // compared.
      for (int i = 0; i < 20; ++i) result = run();
    });
  // The results may be read only once their writers have finished.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST_F(ToyModel, DecoderCacheTruncateAndClone) {
  write();
  std::string error;
  auto model = load(&error);
  ASSERT_TRUE(model) << error;
  EXPECT_EQ(model->encode(mel(3).data(), 3), nullptr);    // odd
  EXPECT_EQ(model->encode(mel(14).data(), 14), nullptr);  // past 2 × 6 positions
  auto window = model->encode(mel(10).data(), 10);
  ASSERT_TRUE(window);
  // Two mel frames make one audio frame: 10 give 5.
  EXPECT_EQ(window->frames, 5);
  EXPECT_EQ(model->startDecoding(nullptr, {}), nullptr);
  // A copy of the window, so removing a layer leaves the good one intact for the rest of the test.
  auto foreign = std::make_shared<EncodedWindow>(*window);
  foreign->crossKeysValues.pop_back();  // as another model's, with fewer decoder layers
  EXPECT_EQ(model->startDecoding(foreign, {}), nullptr);

  auto decoder = model->startDecoding(window, {{1, 1}, {0, 0}, {2, 0}});
  const std::vector<int> tokens = {3, 1, 4, 1};
  std::vector<float> whole, stepped, logits;
  decoder->feed(tokens, whole);
  // Four tokens were fed, yet one row of logits comes back, that of the last token.
  ASSERT_EQ(whole.size(), static_cast<size_t>(kVocabulary));
  EXPECT_EQ(decoder->length(), 4);
  auto attention = decoder->alignmentAttention();
  ASSERT_EQ(attention.size(), 2u);  // (2, 0) is past the layers
  for (const auto& rows : attention) {
    // One row per token fed and one column per audio frame, 4 × 5. Each row is a softmax and so
    // sums to 1.
    ASSERT_EQ(rows.size(), 4u * 5);
    for (int t = 0; t < 4; ++t) {
      float sum = 0;
      for (int f = 0; f < 5; ++f) sum += rows[t * 5 + f];
      EXPECT_NEAR(sum, 1.0f, 1e-4);
    }
  }

  // One token at a time gives the logits of the prompt fed at once.
  auto single = model->startDecoding(window, {});
  // Rounding may differ between one pass over four tokens and four passes over one, hence a
  // tolerance rather than equality. This decoder also records no heads, so recording them must not
  // affect the logits.
  for (int token : tokens) single->feed({&token, 1}, stepped);
  for (int i = 0; i < kVocabulary; ++i) EXPECT_NEAR(stepped[i], whole[i], 1e-3);

  // A clone goes on independently; truncating forgets the tokens after.
  auto copy = decoder->clone();
  int next = 7;
  // Brings the copy to 5 tokens, the full text length, while the original stays at 4.
  copy->feed({&next, 1}, logits);
  EXPECT_EQ(copy->length(), 5);
  EXPECT_EQ(decoder->length(), 4);
  // Keeps 3 and 1 with their two attention rows. Feeding 4 and 1 then completes the same four
  // tokens, so the logits must match those of the first pass.
  decoder->truncate(2);
  EXPECT_EQ(decoder->alignmentAttention()[0].size(), 2u * 5);
  decoder->feed(std::span(tokens).subspan(2), stepped);
  for (int i = 0; i < kVocabulary; ++i) EXPECT_NEAR(stepped[i], whole[i], 1e-3);

  // Past the text positions (5), or a token outside the vocabulary: no logits, nothing fed.
  std::vector<int> two = {1, 2};
  // The decoder holds 4 of 5 tokens. The first of these two would fit, but the call is refused
  // whole and the length stays 4.
  decoder->feed(two, logits);
  EXPECT_TRUE(logits.empty());
  EXPECT_EQ(decoder->length(), 4);
  // Ids run from 0 to 11. One text position is still free here, so the id is the sole reason for
  // the refusal.
  int outside = kVocabulary;
  decoder->feed({&outside, 1}, logits);
  EXPECT_TRUE(logits.empty());
  // Frees the last position of the full copy, after which a token is accepted again.
  copy->truncate(4);
  copy->feed({&next, 1}, logits);
  EXPECT_EQ(logits.size(), static_cast<size_t>(kVocabulary));
}

// The real openai/whisper-tiny against the reference implementation's fixtures
// (tests/fixtures/whisper/make_model_fixtures.py), from the hub cache as earshot fills it.
class WhisperTiny : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, so the real model is loaded a single time. Without a
  // cached model it returns early, model_ stays null and SetUp() skips each test.
  static void SetUpTestSuite() {
    const std::optional<fs::path> found = earshot::testing::whisperModel("openai--whisper-tiny");
    if (!found) return;
    const fs::path folder = *found;
    std::string error;
    // The raw pointer owns the model until TearDownTestSuite() deletes it.
    model_ = WhisperModel::load(folder.string(), &error).release();
    ASSERT_TRUE(model_) << error;
    const fs::path fixtures = fs::path(EARSHOT_SOURCE_DIR) / "tests/fixtures/whisper";
    clips_ = json::parse(readAll(fixtures / "model_fixtures.json"))["clips"];
    for (const auto& [name, clip] : clips_.items()) {
      std::string bytes = readAll(fixtures / (name + ".mel.f32"));
      std::vector<float>& mel = mels_[name];
      // The file is bare 32-bit floats with no header, so its size alone gives the count; window()
      // takes the row length from the clip's mel_frames.
      mel.resize(bytes.size() / 4);
      std::memcpy(mel.data(), bytes.data(), bytes.size());
    }
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  void SetUp() override {
    if (!model_)
      GTEST_SKIP() << "openai/whisper-tiny is not in the hub cache (earshot --download "
                      "openai/whisper-tiny)";
  }

  // The clip's mel frames in a window of `frames`, the rest holding the padding's value.
  static std::vector<float> window(const std::string& name, int frames) {
    const json& clip = clips_[name];
    const int bins = model_->config().melBins, stored = clip["mel_frames"];
    // Starts with the padding value everywhere, then copies the stored frames over it.
    std::vector<float> mel(static_cast<size_t>(bins) * frames, clip["fill"].get<float>());
    // Copied bin by bin because the rows differ in length: bin 1 begins at `stored` in the file
    // but at `frames` in the window. A window shorter than the clip cuts its end off.
    for (int b = 0; b < bins; ++b)
      for (int t = 0; t < std::min(stored, frames); ++t)
        mel[static_cast<size_t>(b) * frames + t] = mels_[name][static_cast<size_t>(b) * stored + t];
    return mel;
  }

  // Argmax of the raw logits after `start` until end of text or `most` tokens.
  static std::vector<int> greedy(std::shared_ptr<const EncodedWindow> encoded,
                                 const std::vector<int>& start, size_t most) {
    auto decoder = model_->startDecoding(encoded, {});
    std::vector<int> tokens;
    std::vector<float> logits;
    decoder->feed(start, logits);
    while (tokens.size() < most) {
      // Of equal logits the lowest id wins, as max_element returns the first.
      int next = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      tokens.push_back(next);
      // The end-of-text token is already in the list at this point, so the result includes it.
      if (next == 50257) break;
      decoder->feed({&next, 1}, logits);
    }
    return tokens;
  }

  static inline WhisperModel* model_ = nullptr;
  static inline json clips_;
  static inline std::map<std::string, std::vector<float>> mels_;
};

// Over a window of the utterance's own frames. Measured: cosine ≥ 0.997 on every row checked.
TEST_F(WhisperTiny, EncoderMatchesTheReference) {
  for (const auto& [name, clip] : clips_.items()) {
    SCOPED_TRACE(name);
    const int frames = clip["mel_frames"];
    auto encoded = model_->encode(window(name, frames).data(), frames);
    ASSERT_TRUE(encoded);
    const json& expected = clip["encoder"];
    ASSERT_EQ(encoded->frames, expected["rows"].get<int>());
    const int width = expected["width"];
    for (const auto& [index, values] : expected["picked"].items()) {
      // States are stored row after row, `width` values for each audio frame.
      const float* row = encoded->states.data() + std::stoi(index) * width;
      double dot = 0, ours = 0, theirs = 0;
      for (int i = 0; i < width; ++i) {
        dot += row[i] * values[i].get<double>();
        ours += row[i] * row[i];
        theirs += values[i].get<double>() * values[i].get<double>();
      }
      // Cosine compares direction and ignores scale: states twice too large would still score 1.
      // The mean and spread checked below catch that.
      EXPECT_GE(dot / std::sqrt(ours * theirs), 0.99) << "row " << index;
    }
    double sum = 0, squares = 0;
    for (float v : encoded->states) sum += v, squares += v * v;
    double mean = sum / encoded->states.size();
    EXPECT_NEAR(mean, expected["mean"].get<double>(), 0.01);
    // The standard deviation as the root of the mean square less the squared mean.
    EXPECT_NEAR(std::sqrt(squares / encoded->states.size() - mean * mean),
                expected["std"].get<double>(), 0.03);
  }
}

TEST_F(WhisperTiny, FirstLogitsMatchTheReference) {
  for (const auto& [name, clip] : clips_.items()) {
    SCOPED_TRACE(name);
    const int frames = clip["mel_frames"];
    auto decoder = model_->startDecoding(model_->encode(window(name, frames).data(), frames), {});
    std::vector<float> logits;
    decoder->feed(clip["start"].get<std::vector<int>>(), logits);
    ASSERT_EQ(logits.size(), 51865u);
    // Log-probabilities, as int8 shifts all the logits alike, which changes nothing. Measured:
    // at most 0.06 off for the two likeliest, 0.17 for the others of the ten.
    float largest = *std::max_element(logits.begin(), logits.end());
    double total = 0;
    // Subtracting the largest logit keeps each exponential at 1 or below, so the sum cannot
    // overflow. For logits 100 and 99 the sum is 1 + 0.368, its log 0.313 and logTotal 100.313,
    // which makes the first log-probability -0.313.
    for (float v : logits) total += std::exp(v - largest);
    const float logTotal = largest + static_cast<float>(std::log(total));
    const json& top = clip["first_top"];
    EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), top["ids"][0]);
    // Ids and log-probabilities run in parallel, and the first two ranks get the tighter limit.
    for (size_t i = 0; i < top["ids"].size(); ++i)
      EXPECT_NEAR(logits[top["ids"][i].get<int>()] - logTotal, top["logprobs"][i].get<float>(),
                  i < 2 ? 0.1 : 0.3)
          << "rank " << i;
  }
}

// Over the full 30 s window: the same tokens to the end of text.
TEST_F(WhisperTiny, GreedyTokensMatchTheReference) {
  for (const auto& [name, clip] : clips_.items()) {
    SCOPED_TRACE(name);
    const std::vector<int> start = clip["start"], expected = clip["greedy_full"];
    const int frames = model_->maxMelFrames();
    // The reference's length caps the run, so a model that misses the end of text still stops and
    // then fails the comparison.
    EXPECT_EQ(greedy(model_->encode(window(name, frames).data(), frames), start, expected.size()),
              expected);
  }
}

// The alignment heads' cross-attention along the reference's tokens over the full window:
// wherever the reference's heads look inside the speech, ours look within 3 frames (60 ms) of
// it. Measured: all but one within a frame, that one 3 off.
TEST_F(WhisperTiny, AlignmentHeadsLookWhereTheReferencesDo) {
  for (const auto& [name, clip] : clips_.items()) {
    SCOPED_TRACE(name);
    std::vector<int> path = clip["start"];
    const std::vector<int> tokens = clip["greedy_full"];
    // The whole path is fed at once, prompt included, so row t of the attention belongs to path[t]
    // and the reference's argmax list uses the same index.
    path.insert(path.end(), tokens.begin(), tokens.end());
    // The encoder halves the mel frames, so the speech length is halved to compare it with
    // attention columns.
    const int frames = model_->maxMelFrames(), speech = clip["mel_frames"].get<int>() / 2;
    std::vector<std::pair<int, int>> heads;
    for (const auto& pair : clip["alignment_heads"]) heads.emplace_back(pair[0], pair[1]);
    auto decoder =
        model_->startDecoding(model_->encode(window(name, frames).data(), frames), heads);
    std::vector<float> logits;
    decoder->feed(path, logits);
    const auto attention = decoder->alignmentAttention();
    ASSERT_EQ(attention.size(), heads.size());
    const int audio = decoder->audioFrames();
    for (size_t h = 0; h < heads.size(); ++h) {
      const std::vector<int> expected = clip["alignment_argmax"][h];
      ASSERT_EQ(attention[h].size(), path.size() * audio);
      for (size_t t = 0; t < path.size(); ++t) {
        // With 500 mel frames of speech, positions 1 to 249 are compared. Position 0 and those in
        // the padding are left out.
        if (expected[t] < 1 || expected[t] >= speech) continue;
        const float* row = attention[h].data() + t * audio;
        int ours = static_cast<int>(std::max_element(row, row + audio) - row);
        EXPECT_NEAR(ours, expected[t], 3) << "head " << h << " token " << t;
      }
    }
  }
}

// Over the utterance's own window, where the model repeats itself for 40 tokens: fed the
// reference's tokens, each step's likeliest token is the reference's wherever the reference
// prefers it by 0.25 or more in log-probability (every step but one or two whose margins are
// 0.17 and 0.003).
TEST_F(WhisperTiny, NextTokensMatchTheReferenceOnItsPath) {
  for (const auto& [name, clip] : clips_.items()) {
    SCOPED_TRACE(name);
    const std::vector<int> start = clip["start"], expected = clip["greedy_short"];
    const std::vector<float> margins = clip["greedy_short_margins"];
    const int frames = clip["mel_frames"];
    auto decoder = model_->startDecoding(model_->encode(window(name, frames).data(), frames), {});
    std::vector<float> logits;
    decoder->feed(start, logits);
    for (size_t i = 0; i < expected.size(); ++i) {
      int ours = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      // At a smaller margin the reference's top two are nearly tied, and a slight numeric
      // difference may swap them.
      if (margins[i] >= 0.25f) {
        EXPECT_EQ(ours, expected[i]) << "step " << i;
      }
      // Feeds the reference's token even where ours differs, so one disagreement does not carry
      // over into the later steps.
      decoder->feed({&expected[i], 1}, logits);
    }
  }
}

}  // namespace
}  // namespace earshot::whisper
