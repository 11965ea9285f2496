/*
 * Reports a download on stderr in one of two forms, chosen at construction by whether stderr is a
 * terminal. begin() stores the model and the total, resets what was last shown and passes through
 * advance(), which later reports use too. A bar leaves the cursor on its own line, so end() and
 * note() close that line before anything else is written.
 */
#include "engines/hub/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace earshot::hub {
namespace {

constexpr int kBarWidth = 30;

// An empty download counts as complete, which also avoids dividing by zero. The division rounds
// down: 999 of 1000 bytes is 99.
int percent(std::uint64_t done, std::uint64_t total) {
  return total == 0 ? 100 : static_cast<int>(done * 100 / total);
}

}  // namespace

std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

StderrProgress::StderrProgress() : terminal_(isatty(STDERR_FILENO) == 1) {}

void StderrProgress::begin(const std::string& model, std::uint64_t done, std::uint64_t total) {
  model_ = model;
  total_ = total;
  done_ = done;
  tenthShown_ = -1;
  drawnPercent_ = -1;
  std::string resumed = done > 0 ? ", " + megabytes(done) + " MB of it already here" : "";
  std::fprintf(stderr, "earshot: downloading %s (%s MB%s)\n", model.c_str(),
               megabytes(total).c_str(), resumed.c_str());
  advance(done);
}

void StderrProgress::advance(std::uint64_t done) {
  done_ = done;
  if (terminal_) {
    drawBar();
    return;
  }
  int tenth = percent(done, total_) / 10;
  // Only a newly reached tenth prints: after the line for 30 %, 39 % still gives 3 and stays
  // quiet, and 40 % prints. Zero is recorded without a line.
  if (tenth <= tenthShown_ || tenth == 0) {
    tenthShown_ = std::max(tenthShown_, tenth);
    return;
  }
  tenthShown_ = tenth;
  std::fprintf(stderr, "earshot: %s: %d %% (%s of %s MB)\n", model_.c_str(), tenth * 10,
               megabytes(done).c_str(), megabytes(total_).c_str());
}

// Redrawn when the percentage changes, else at most five times a second, so that a fast
// download does not flood the terminal.
void StderrProgress::drawBar() {
  int shown = percent(done_, total_);
  auto now = std::chrono::steady_clock::now();
  if (shown == drawnPercent_ && now - drawnAt_ < std::chrono::milliseconds(200)) return;
  drawnPercent_ = shown;
  drawnAt_ = now;
  // At 50 % this makes 15 marks, and the resize fills the other 15 places with dashes.
  std::string bar(static_cast<std::size_t>(shown * kBarWidth / 100), '#');
  bar.resize(kBarWidth, '-');
  std::fprintf(stderr, "\r%s [%s] %3d %% %s/%s MB", model_.c_str(), bar.c_str(), shown,
               megabytes(done_).c_str(), megabytes(total_).c_str());
  barDrawn_ = true;
}

void StderrProgress::end() {
  if (barDrawn_) std::fputs("\n", stderr);
  barDrawn_ = false;
}

void StderrProgress::note(const std::string& line) {
  if (barDrawn_) std::fputs("\n", stderr);
  barDrawn_ = false;
  std::fprintf(stderr, "earshot: %s\n", line.c_str());
}

}  // namespace earshot::hub
