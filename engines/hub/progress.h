// How a download shows itself while it runs. The downloader calls its reporter from the thread
// that downloads, and only from that thread. StderrProgress draws a bar on a terminal, and
// writes a line at each tenth of the way otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace earshot::hub {

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  // The download of `model` begins: `total` bytes in all, of which `done` are already on disk.
  virtual void begin(const std::string& model, std::uint64_t done, std::uint64_t total) = 0;
  // `done` of the total bytes are now on disk.
  virtual void advance(std::uint64_t done) = 0;
  // The download ended, whole or not.
  virtual void end() = 0;
  // A line for the user about the download (no "earshot: " and no line feed).
  virtual void note(const std::string& line) = 0;
};

class StderrProgress : public ProgressReporter {
 public:
  StderrProgress();
  void begin(const std::string& model, std::uint64_t done, std::uint64_t total) override;
  void advance(std::uint64_t done) override;
  void end() override;
  void note(const std::string& line) override;

 private:
  void drawBar();

  bool terminal_;
  std::string model_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  int tenthShown_ = -1;
  int drawnPercent_ = -1;
  std::chrono::steady_clock::time_point drawnAt_{};
  bool barDrawn_ = false;
};

// `bytes` in megabytes with one decimal, without the unit: "3.0".
std::string megabytes(std::uint64_t bytes);

}  // namespace earshot::hub
