// The finals of a run written as subtitles or plain text instead of event lines (--output):
// SubRip or WebVTT cues timed from each final's words (or its "at"), or one line per final;
// other events write nothing. The event writer owns one and calls it under its output lock, one
// event at a time, in the order the lines would have been written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/out.h"

namespace earshot {

class Transcript {
 public:
  enum class Kind { srt, vtt, text };

  // The usual limits of a subtitle: characters a line, lines a cue, and a cue's length.
  static constexpr std::size_t kLineCharacters = 42;
  static constexpr std::size_t kCueLines = 2;
  static constexpr std::int64_t kCueMilliseconds = 7000;

  explicit Transcript(Kind kind) : kind_(kind) {}

  // What is written for `event`: for a final, its cues (or its line); WebVTT's header comes
  // before whatever the first event writes.
  std::string format(const Event& event);

 private:
  // One word of a final's text, with the times it was heard, in ms on the scale of "at".
  struct Token {
    std::string text;
    std::int64_t start;
    std::int64_t end;
  };
  std::vector<Token> tokensOf(const std::string& text, const Event& final) const;
  std::string cues(const std::vector<Token>& tokens);
  std::string cue(std::int64_t start, std::int64_t end, const std::vector<std::string>& lines);

  const Kind kind_;
  bool started_ = false;
  int cueCount_ = 0;
  // Where the last cue ended, so that every cue starts at or after it.
  std::int64_t lastEnd_ = 0;
};

}  // namespace earshot
