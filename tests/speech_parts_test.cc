// The recogniser's parts that need no decoder: audio conversion and delivery, contextual
// phrases into decoder words, pronunciations, and decoder words into result text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engines/pocketsphinx/pronouncer.h"
#include "recognition/audio_converter.h"
#include "recognition/audio_ring.h"
#include "recognition/audio_stream.h"
#include "speech/phrases.h"
#include "speech/transcript.h"

namespace earshot::speech {
namespace {

template <typename Sample>
std::shared_ptr<const AudioBuffer> interleaved(const std::vector<Sample>& samples,
                                               std::uint32_t channels, double rate) {
  auto buffer = std::make_shared<AudioBuffer>();
  buffer->format = {channels, rate, sizeof(Sample) == 2 ? SampleType::int16 : SampleType::float32};
  buffer->data.resize(samples.size() * sizeof(Sample));
  std::memcpy(buffer->data.data(), samples.data(), buffer->data.size());
  return buffer;
}

// A 440 Hz tone at half scale in both channels, the right one inverted when `opposite`.
template <typename Sample>
std::vector<Sample> stereoTone(double rate, double seconds, bool opposite) {
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < static_cast<std::size_t>(rate * seconds); ++i) {
    double value = 0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / rate);
    for (double channel : {value, opposite ? -value : value}) {
      if constexpr (sizeof(Sample) == 2) {
        samples.push_back(static_cast<Sample>(std::lrint(channel * 32767)));
      } else {
        samples.push_back(static_cast<Sample>(channel));
      }
    }
  }
  return samples;
}

double rms(const std::vector<std::int16_t>& samples, std::size_t skip) {
  double sum = 0;
  for (std::size_t i = skip; i < samples.size() - skip; ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<double>(samples.size() - 2 * skip)) / 32767;
}

TEST(SpeechAudioConverter, AveragesChannelsAndResamplesAcrossBuffers) {
  // The decoder's own format passes unchanged.
  std::vector<std::int16_t> mono = {1, -2, 300, -32768, 32767};
  AudioConverter same;
  std::vector<std::int16_t> out;
  ASSERT_TRUE(same.convert(*interleaved(mono, 1, 16000), out));
  same.flush(out);
  EXPECT_EQ(out, mono);

  // Opposite channels average to silence.
  AudioConverter cancelling;
  out.clear();
  ASSERT_TRUE(cancelling.convert(*interleaved(stereoTone<float>(48000, 1, true), 2, 48000), out));
  cancelling.flush(out);
  EXPECT_LT(rms(out, 0), 0.001);

  // One second at 44.1 kHz becomes one second at 16 kHz with the tone's level, and the same
  // samples whether it comes whole or in 1024-frame pieces: the filter carries its state from
  // piece to piece, and nothing random (such as dither) is added.
  std::vector<std::int16_t> tone = stereoTone<std::int16_t>(44100, 1, false);
  AudioConverter whole, pieces;
  std::vector<std::int16_t> fromWhole, fromPieces;
  ASSERT_TRUE(whole.convert(*interleaved(tone, 2, 44100), fromWhole));
  whole.flush(fromWhole);
  for (std::size_t at = 0; at < tone.size(); at += 2048) {
    std::vector<std::int16_t> piece(tone.begin() + at,
                                    tone.begin() + std::min(tone.size(), at + 2048));
    ASSERT_TRUE(pieces.convert(*interleaved(piece, 2, 44100), fromPieces));
  }
  pieces.flush(fromPieces);
  EXPECT_NEAR(static_cast<double>(fromWhole.size()), 16000, 2);
  ASSERT_EQ(fromPieces.size(), fromWhole.size());
  EXPECT_EQ(fromPieces, fromWhole);
  EXPECT_NEAR(rms(fromWhole, 200), 0.5 / std::sqrt(2), 0.01);
}

TEST(SpeechAudioRing, KeepsPositionsAndDropsTheOldestWhenFull) {
  AudioRing ring(8);
  std::vector<std::int16_t> out;
  const std::int16_t first[] = {1, 2, 3, 4, 5};
  ring.write(first, 5);
  ring.read(2, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(ring.readPosition(), 2u);
  EXPECT_EQ(ring.unread(), 3u);

  // Writing past the capacity drops the oldest unread samples, never the newest.
  const std::int16_t more[] = {6, 7, 8, 9, 10, 11, 12};
  ring.write(more, 7);
  EXPECT_EQ(ring.written(), 12u);
  EXPECT_EQ(ring.dropped(), 2u);
  out.clear();
  ring.read(100, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{5, 6, 7, 8, 9, 10, 11, 12}));

  // One write larger than the ring keeps its own newest samples.
  std::vector<std::int16_t> big(20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int16_t>(100 + i);
  ring.write(big.data(), big.size());
  EXPECT_EQ(ring.dropped(), 14u);
  out.clear();
  ring.read(100, out);
  EXPECT_EQ(out.front(), 112);
  EXPECT_EQ(out.back(), 119);

  // Moving skips forward, never past what was written, and goes back no further than the
  // ring still holds: samples read before are read again.
  ring.write(first, 5);
  ring.moveTo(ring.written() - 2);
  out.clear();
  ring.read(100, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{4, 5}));
  ring.moveTo(ring.written() - 3);
  out.clear();
  ring.read(100, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{3, 4, 5}));
  ring.moveTo(0);
  EXPECT_EQ(ring.readPosition(), ring.written() - 8);
  ring.moveTo(ring.written() + 100);
  EXPECT_EQ(ring.readPosition(), ring.written());
}

// The capture thread converts as it hears; the decoding thread is woken once a tenth of a
// second has gathered, and finds it whole and in order.
TEST(SpeechAudioStream, ConvertsAndWakesTheDecoderForEachBatch) {
  auto lock = std::make_shared<DecodingLock>();
  AudioStream stream(lock);
  stream.expect({2, 48000, SampleType::float32});
  auto piece = [](float value) {  // 21.3 ms at 48 kHz
    return interleaved(std::vector<float>(1024 * 2, value), 2, 48000);
  };
  auto unread = [&] {
    std::lock_guard held(lock->mutex);
    return stream.ringLocked().unread();
  };
  for (int i = 0; i < 2; ++i) stream.hear(*piece(0.25f));
  EXPECT_LT(unread(), AudioStream::kBatchSamples);

  std::thread decoder([&] {
    std::unique_lock held(lock->mutex);
    lock->changed.wait(held,
                       [&] { return stream.ringLocked().unread() >= AudioStream::kBatchSamples; });
  });
  for (int i = 0; i < 6; ++i) stream.hear(*piece(0.25f));
  decoder.join();
  std::lock_guard held(lock->mutex);
  std::vector<std::int16_t> samples;
  stream.ringLocked().read(100000, samples);
  ASSERT_GT(samples.size(), 1500u);
  EXPECT_NEAR(samples[samples.size() / 2], 0.25 * 32767, 2);
  EXPECT_FALSE(stream.takeConversionFailureLocked());
}

TEST(SpeechAudioConverter, RefusesFormatsItCannotConvert) {
  std::vector<float> samples(64, 0.1f);
  for (auto [channels, rate] : {std::pair<std::uint32_t, double>{0, 48000},
                                {2, 0},
                                {1, -16000},
                                {1, 1e9},
                                {1, std::nan("")}}) {
    AudioConverter converter;
    std::vector<std::int16_t> out;
    EXPECT_FALSE(converter.convert(*interleaved(samples, channels, rate), out))
        << channels << " channels at " << rate;
  }
}

TEST(SpeechPhrases, SplitsFoldsAndJudgesSpellability) {
  struct Case {
    std::string phrase;
    std::vector<std::string> words;
    bool spellable;
  };
  const Case cases[] = {
      {"Grafana", {"grafana"}, true},
      {"  Ngozi Okonjo-Iweala ", {"ngozi", "okonjo", "iweala"}, true},
      {"Siobhán", {"siobhan"}, true},
      {"Zoë's", {"zoe's"}, true},
      {"O\xE2\x80\x99"
       "Brien",
       {"o'brien"},
       true},
      {"Dr. Who?", {"dr", "who"}, true},
      {"C++ compiler", {"compiler"}, false},
      {"R2D2 rocks", {"rocks"}, false},
      {"launch \xF0\x9F\x9A\x80", {"launch"}, false},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", {}, false},  // Cyrillic
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", {}, false},
      {"", {}, false},
      {"caf\xFF"
       "e",
       {},
       false},  // invalid UTF-8
  };
  for (const Case& c : cases) {
    std::vector<ContextPhrase> parsed = parsePhrases({c.phrase});
    if (c.words.empty()) {
      EXPECT_TRUE(parsed.empty()) << c.phrase;
      continue;
    }
    ASSERT_EQ(parsed.size(), 1u) << c.phrase;
    EXPECT_EQ(parsed[0].words, c.words) << c.phrase;
    EXPECT_EQ(parsed[0].spellable, c.spellable) << c.phrase;
  }
  EXPECT_EQ(parsePhrases({"  Ngozi  "})[0].spelling, "Ngozi");
}

TEST(SpeechTranscript, FormatsEngineWords) {
  const std::vector<ContextPhrase> phrases =
      parsePhrases({"Grafana", "Ngozi Okonjo-Iweala", "iPhone", "open the", "Yahoo!"});
  struct Case {
    std::string hypothesis;
    bool fullStop;
    std::string text;
  };
  const Case cases[] = {
      {"", false, ""},
      {"", true, ""},
      {"hello world", false, "Hello world"},
      {"hello world", true, "Hello world."},
      {"i think i'm sure i'll go i've been i'd say", false,
       "I think I'm sure I'll go I've been I'd say"},
      {"idea is it", false, "Idea is it"},
      {"check grafana now", true, "Check Grafana now."},
      {"call ngozi okonjo iweala today", false, "Call Ngozi Okonjo-Iweala today"},
      {"call ngozi today", false, "Call ngozi today"},
      {"iphone is here", false, "iPhone is here"},
      {"open the grafana dashboard", true, "open the Grafana dashboard."},
      {"i use yahoo", true, "I use Yahoo!"},
      {"GRAFANA", false, "Grafana"},
      // An engine that writes cased, punctuated words: they stay as written, and a phrase's
      // spelling keeps the punctuation after it unless it ends in its own.
      {"He said NASA.", true, "He said NASA."},
      {"check Grafana, now", true, "Check Grafana, now."},
      {"I use Yahoo.", true, "I use Yahoo!"},
      {"I use Yahoo!", true, "I use Yahoo!"},
      {"to be ill-disposed,", true, "To be ill-disposed."},
      {"as follows:", true, "As follows."},
      {"to be ill-disposed,", false, "To be ill-disposed,"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTranscript(splitTokens(c.hypothesis), phrases, c.fullStop), c.text)
        << c.hypothesis;
  }
}

TEST(SpeechTranscript, DetailWordsLeaveOutTheEnginesPunctuation) {
  const std::pair<std::string, std::string> cases[] = {
      {"today", "today"},
      {"today.", "today"},
      {"\"Yes,\"", "Yes"},
      {"(maybe)?", "maybe"},
      {"don't", "don't"},
      {"well-known", "well-known"},
      {"50%", "50%"},
      {"$5.", "$5"},
      {"3.5", "3.5"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& [word, detail] : cases) EXPECT_EQ(bareWord(word), detail) << word;
}

TEST(SpeechPronouncer, GivesModelPhonesOrNothing) {
  EXPECT_EQ(pocketsphinx::pronounce("grafana"), "G R EY F AE N AH");
  EXPECT_EQ(pocketsphinx::pronounce("kwame"), "K W EY M");
  EXPECT_EQ(pocketsphinx::pronounce(""), std::nullopt);
  EXPECT_EQ(pocketsphinx::pronounce("'"), std::nullopt);
  // Letter-to-sound rules cover any string of letters, however long.
  EXPECT_TRUE(pocketsphinx::pronounce(std::string(40, 'q')).has_value());
}

}  // namespace
}  // namespace earshot::speech
