/*
 * Turns captured buffers into 16-bit mono samples appended to the caller's vector. convert checks
 * each buffer's format against the one in use and, at the start or on a change, has restart drain
 * the old resampler and set up the next. Samples then take one of three ways: a plain copy, an
 * average rounded back to 16 bits, or an average passed through soxr. As soxr holds samples back
 * in its filter, flush has to follow the last buffer or the end of the audio is missing.
 */
#include "recognition/audio_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "speech/sample_rate.h"

namespace earshot::speech {
namespace {

constexpr double kMinRate = 1000;
constexpr double kMaxRate = 768000;

bool sameFormat(const AudioFormat& a, const AudioFormat& b) {
  return a.channelCount == b.channelCount && a.sampleRate == b.sampleRate &&
         a.sampleType == b.sampleType;
}

// Clamping first keeps loud input from overflowing the cast. Both ends scale alike: 1.0 gives
// 32767 and -1.0 gives -32767.
std::int16_t toInt16(float sample) {
  float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::lrint(scaled));
}

// Averages the channels of each frame into `mono`, full scale being 1.0.
void downmix(const AudioBuffer& buffer, std::vector<float>& mono) {
  std::size_t frames = buffer.frameCount();
  std::size_t channels = buffer.format.channelCount;
  mono.resize(frames);
  const std::byte* data = buffer.data.data();
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      std::size_t index = frame * channels + channel;
      if (buffer.format.sampleType == SampleType::int16) {
        std::int16_t sample;
        // Copied out because the bytes need not be aligned for the sample's type.
        std::memcpy(&sample, data + index * sizeof sample, sizeof sample);
        sum += sample / 32768.0f;
      } else {
        float sample;
        std::memcpy(&sample, data + index * sizeof sample, sizeof sample);
        // A NaN or infinity counts as silence; otherwise it would spoil the whole frame and enter
        // the resampler's filter.
        sum += std::isfinite(sample) ? sample : 0.0f;
      }
    }
    mono[frame] = sum / static_cast<float>(channels);
  }
}

}  // namespace

AudioConverter::~AudioConverter() {
  if (resampler_) soxr_delete(resampler_);
}

bool AudioConverter::restart(const AudioFormat& format, std::vector<std::int16_t>& out) {
  // Must come before the old resampler is deleted, so that its last samples land in `out` ahead of
  // those in the new format.
  flush(out);
  if (resampler_) soxr_delete(resampler_);
  resampler_ = nullptr;
  // Stays false on each failure below, so the next buffer tries again whatever its format.
  started_ = false;
  // The range is tested in the negative so that a NaN rate is refused too. Zero channels would
  // make downmix divide by zero.
  if (format.channelCount == 0 ||
      !(format.sampleRate >= kMinRate && format.sampleRate <= kMaxRate)) {
    return false;
  }
  // At the decoder's own rate resampler_ stays null, which tells convert and flush that there is
  // no filter to run.
  if (format.sampleRate != kSampleRate) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    // No dither: its noise is randomly seeded, and the same audio should give the same text.
    io.flags |= SOXR_NO_DITHER;
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    soxr_error_t error = nullptr;
    resampler_ = soxr_create(format.sampleRate, kSampleRate, 1, &error, &io, &quality, nullptr);
    if (error || !resampler_) {
      resampler_ = nullptr;
      return false;
    }
  }
  format_ = format;
  started_ = true;
  return true;
}

bool AudioConverter::convert(const AudioBuffer& buffer, std::vector<std::int16_t>& out) {
  if ((!started_ || !sameFormat(buffer.format, format_)) && !restart(buffer.format, out)) {
    return false;
  }
  std::size_t frames = buffer.frameCount();
  if (frames == 0) return true;

  // Already in the output format, so the samples skip the float path, which would alter some:
  // 32767 would come back as 32766.
  if (!resampler_ && format_.channelCount == 1 && format_.sampleType == SampleType::int16) {
    std::size_t start = out.size();
    out.resize(start + frames);
    std::memcpy(out.data() + start, buffer.data.data(), frames * sizeof(std::int16_t));
    return true;
  }
  downmix(buffer, mono_);
  if (!resampler_) {
    for (float sample : mono_) out.push_back(toInt16(sample));
    return true;
  }
  std::size_t done = 0;
  while (done < mono_.size()) {
    // The expected output plus some slack: 480 frames at 48 kHz give 160 + 64 = 224. The surplus
    // is cut off once soxr reports what it produced.
    std::size_t room = (mono_.size() - done) * kSampleRate / format_.sampleRate + 64;
    std::size_t start = out.size();
    out.resize(start + room);
    std::size_t used = 0, produced = 0;
    soxr_process(resampler_, mono_.data() + done, mono_.size() - done, &used, out.data() + start,
                 room, &produced);
    out.resize(start + produced);
    done += used;
    // Without progress on either side the loop would never end.
    if (used == 0 && produced == 0) break;
  }
  return true;
}

void AudioConverter::flush(std::vector<std::int16_t>& out) {
  if (!resampler_) return;
  for (;;) {
    constexpr std::size_t kRoom = 1024;
    std::size_t start = out.size();
    out.resize(start + kRoom);
    std::size_t produced = 0;
    // A null input tells soxr that the audio is over. 1500 held samples would come out as 1024,
    // then 476, then none, which ends the loop.
    soxr_process(resampler_, nullptr, 0, nullptr, out.data() + start, kRoom, &produced);
    out.resize(start + produced);
    if (produced == 0) return;
  }
}

}  // namespace earshot::speech
