// Fuzzes the standard-input line reader and the stop-command check on a pipe. Every line read
// must be the one the input holds (LF or CR LF removed, capped, invalid UTF-8 repaired), and the
// stop check must agree with a plain reading of the rule: the line is "stop" once Zs and tab are
// trimmed from both ends.
//
// Built twice. lines_fuzz: the first byte sets the size of the pieces in which the rest
// arrives (1 to 255 bytes, 0 for a page). long_lines_fuzz (EARSHOT_LONG_LINES=1): a pattern is
// repeated to a line around the reader's length cap, followed by the rest of the input; the
// first byte moves the length across the cap, the second gives the pattern's length. Long
// lines cost a thousand times more per run, so they have a target of their own.
#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/lines.h"
#include "base/text.h"

namespace {

using earshot::LineReader;
namespace text = earshot::text;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMaxPieces = 512;

void check(bool condition) {
  if (!condition) std::abort();
}

// Writes `bytes` in pieces of `piece` bytes, each only once the reader has taken the previous
// one, so that every read returns exactly one piece; then closes the pipe.
void feed(int fd, int readEnd, std::string_view bytes, std::size_t piece) {
  while (!bytes.empty()) {
    std::string_view part = bytes.substr(0, piece);
    while (!part.empty()) {
      ssize_t n = ::write(fd, part.data(), part.size());
      if (n <= 0) break;
      part.remove_prefix(static_cast<std::size_t>(n));
    }
    bytes.remove_prefix(std::min(piece, bytes.size()));
    int waiting = 1;
    while (ioctl(readEnd, FIONREAD, &waiting) == 0 && waiting > 0) std::this_thread::yield();
  }
  ::close(fd);
}

// The lines that `input` holds, as the reader must return them.
std::vector<std::string> expectedLines(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(text::repairUtf8(line.substr(0, LineReader::kMaxLineBytes)));
  }
  return lines;
}

bool isTrimmed(utf8proc_int32_t c) {
  return c == 0x09 || utf8proc_category(c) == UTF8PROC_CATEGORY_ZS;
}

// `line` (valid UTF-8) without the Zs and tab characters at either end.
std::string trimmedByRule(const std::string& line) {
  std::vector<std::pair<std::size_t, utf8proc_int32_t>> chars;  // byte offset, code point
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
  for (std::size_t pos = 0; pos < line.size();) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, line.size() - pos, &c);
    check(n > 0);
    chars.push_back({pos, c});
    pos += static_cast<std::size_t>(n);
  }
  std::size_t first = 0, last = chars.size();
  while (first < last && isTrimmed(chars[first].second)) ++first;
  while (last > first && isTrimmed(chars[last - 1].second)) --last;
  if (first == last) return {};
  std::size_t end = last == chars.size() ? line.size() : chars[last].first;
  return line.substr(chars[first].first, end - chars[first].first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input;
  std::size_t piece;
  if (EARSHOT_LONG_LINES) {
    std::size_t target = LineReader::kMaxLineBytes - 128 + data[0];
    std::size_t patternBytes = std::min<std::size_t>(1 + data[1], rest.size() - 1);
    rest.remove_prefix(1);
    if (rest.empty()) return 0;
    input = rest.substr(0, patternBytes);
    while (input.size() < target) input += input;
    input.resize(target);
    input += rest.substr(patternBytes);
    piece = kPage;
  } else {
    input = rest;
    piece = data[0] == 0 ? kPage : data[0];
    piece = std::max(piece, (input.size() + kMaxPieces - 1) / kMaxPieces);
  }

  // The reader also watches an output whose reader stays, as standard input watches
  // standard output.
  int fds[2], output[2];
  check(pipe(fds) == 0 && pipe(output) == 0);
  std::thread writer(feed, fds[1], fds[0], std::string_view(input), piece);
  LineReader reader(fds[0], output[1]);
  std::vector<std::string> lines;
  while (std::optional<std::string> line = reader.readLine()) lines.push_back(std::move(*line));
  check(!reader.readLine());
  writer.join();
  ::close(fds[0]);
  ::close(output[0]);
  ::close(output[1]);

  check(lines == expectedLines(input));
  for (const std::string& line : lines) {
    if (line.size() > kPage) continue;  // the stop check on long lines would only slow runs
    std::string trimmed = text::trimWhitespace(line);
    check(trimmed == trimmedByRule(line));
    bool stops = text::equivalent(trimmed, "stop");
    check(stops == (trimmedByRule(line) == "stop"));
  }
  return 0;
}
