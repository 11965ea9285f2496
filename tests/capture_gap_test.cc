#include "platform/capture_gap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace earshot {
namespace {

constexpr double kRate = 48000;

// A buffer as the capture thread gets it: this long after the one before, with this much audio.
struct Arrival {
  double after;
  double seconds;
};

// The seconds of silence put before each buffer.
std::vector<double> silences(const std::vector<Arrival>& arrivals) {
  CaptureGap gap;
  CaptureGap::Time now{};
  std::vector<double> found;
  for (const Arrival& arrival : arrivals) {
    now += std::chrono::duration_cast<CaptureGap::Time::duration>(
        std::chrono::duration<double>(arrival.after));
    auto frames = static_cast<std::uint64_t>(arrival.seconds * kRate);
    found.push_back(static_cast<double>(gap.missingBefore(frames, kRate, now)) / kRate);
  }
  return found;
}

// `count` buffers of 20 ms at real-time pace, each `late` seconds later than the pace.
std::vector<Arrival> live(int count, double late = 0) {
  return std::vector<Arrival>(static_cast<std::size_t>(count), Arrival{0.02 + late, 0.02});
}

std::vector<Arrival> joined(std::vector<std::vector<Arrival>> parts) {
  std::vector<Arrival> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

double total(const std::vector<double>& values) {
  double sum = 0;
  for (double value : values) sum += value;
  return sum;
}

TEST(CaptureGapTest, OnlyAudioThatLiveAudioLagsForIsMissing) {
  // After 20 s stopped, a server sends the 11 s its buffer held at once, then live audio: 9 s
  // are missing, which stand as 3 s of silence before the second live buffer after the backlog.
  std::vector<Arrival> backlog(55, Arrival{0.0005, 0.2});
  backlog[0].after = 20;
  struct Case {
    std::string name;
    std::vector<Arrival> arrivals;
    double silence;
  };
  for (const Case& c : {
           Case{"steady", live(500), 0},
           Case{"uneven delivery", joined({live(50), {{0.3, 0.3}, {0.001, 0.02}}, live(50)}), 0},
           Case{"a stall caught up on with nothing lost",
                joined({live(50), {{0.9, 0.2}, {0.001, 0.7}}, live(50)}), 0},
           Case{"a long stall caught up on",
                joined({live(50),
                        {{5, 0.2}},
                        std::vector<Arrival>(24, Arrival{0.0005, 0.2}),
                        live(50)}),
                0},
           Case{"a device clock 0.1 % slow", joined({live(60000, 0.00002)}), 0},
           Case{"audio dropped after a backlog", joined({live(50), backlog, live(50)}),
                CaptureGap::kMostSilenceSeconds},
           Case{"a short loss", joined({live(50), {{0.62, 0.02}}, live(50)}), 0.6},
       }) {
    std::vector<double> found = silences(c.arrivals);
    EXPECT_NEAR(total(found), c.silence, 0.01) << c.name;
  }
  std::vector<double> dropped = silences(joined({live(50), backlog, live(50)}));
  EXPECT_GT(dropped[50 + backlog.size() + 1], 0);
}

}  // namespace
}  // namespace earshot
