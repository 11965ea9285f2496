#include "protocol/transcript.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "base/text.h"
#include "protocol/protocol.h"

namespace earshot {
namespace {

template <typename Kind, typename Map>
const Kind* field(const Map& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : std::get_if<Kind>(&found->second);
}

// hh:mm:ss and the milliseconds after `separator`: ',' for SubRip, '.' for WebVTT.
std::string timestamp(std::int64_t ms, char separator) {
  ms = std::max<std::int64_t>(ms, 0);
  char out[32];
  std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld%c%03lld",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), separator,
                static_cast<long long>(ms % 1000));
  return out;
}

// WebVTT cue text holds no '<' or '&' of its own, nor "-->".
std::string escapeForVtt(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> splitOnSpaces(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

}  // namespace

std::string Transcript::format(const Event& event) {
  std::string out;
  if (!started_ && kind_ == Kind::vtt) out = "WEBVTT\n\n";
  started_ = true;
  const std::string* type = field<std::string>(event, protocol::kType);
  const std::string* text = field<std::string>(event, protocol::kText);
  if (!type || *type != protocol::kFinal || !text) return out;
  if (kind_ == Kind::text) return out + *text + "\n";
  return out + cues(tokensOf(*text, event));
}

// The words of the text take the times of the recogniser's words when there are as many of
// them; otherwise (punctuation joined words, or the final has no details) the text's span is
// shared out by length: from the first word's start to the last one's end, or from the end of
// the last cue to "at".
std::vector<Transcript::Token> Transcript::tokensOf(const std::string& text,
                                                    const Event& final) const {
  std::vector<Token> tokens;
  for (std::string& piece : splitOnSpaces(text)) tokens.push_back({std::move(piece), 0, 0});
  const std::int64_t* at = field<std::int64_t>(final, protocol::kAt);
  const Records* words = field<Records>(final, protocol::kWords);
  std::vector<std::pair<std::int64_t, std::int64_t>> times;
  if (words) {
    for (const Record& word : *words) {
      const std::int64_t* start = field<std::int64_t>(word, protocol::kStart);
      const std::int64_t* end = field<std::int64_t>(word, protocol::kEnd);
      if (start && end) times.emplace_back(*start, *end);
    }
  }
  if (times.size() == tokens.size()) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      tokens[i].start = times[i].first;
      tokens[i].end = times[i].second;
    }
    return tokens;
  }
  std::int64_t begin = times.empty() ? lastEnd_ : times.front().first;
  std::int64_t end = times.empty() ? (at ? *at : lastEnd_) : times.back().second;
  end = std::max(end, begin);
  std::size_t total = 0;
  for (const Token& token : tokens) total += token.text.size() + 1;
  std::size_t done = 0;
  for (Token& token : tokens) {
    auto share = [&](std::size_t characters) {
      return begin + static_cast<std::int64_t>(static_cast<double>(end - begin) *
                                               static_cast<double>(characters) /
                                               static_cast<double>(total));
    };
    token.start = share(done);
    done += token.text.size() + 1;
    token.end = share(done);
  }
  return tokens;
}

// Fills cues word by word: a line takes words up to kLineCharacters, a cue up to kCueLines
// lines and kCueMilliseconds; a word longer than a line has a line of its own.
std::string Transcript::cues(const std::vector<Token>& tokens) {
  std::string out;
  std::vector<std::string> lines;
  std::int64_t start = 0;
  std::int64_t end = 0;
  for (const Token& token : tokens) {
    std::size_t length = text::graphemeCount(token.text);
    bool fitsLine =
        !lines.empty() && text::graphemeCount(lines.back()) + 1 + length <= kLineCharacters;
    bool fitsCue = !lines.empty() && token.end - start <= kCueMilliseconds &&
                   (fitsLine || lines.size() < kCueLines);
    if (!fitsCue) {
      if (!lines.empty()) out += cue(start, end, lines);
      lines.clear();
      start = token.start;
    }
    if (!lines.empty() && fitsLine) {
      lines.back() += " " + token.text;
    } else {
      lines.push_back(token.text);
    }
    end = token.end;
  }
  if (!lines.empty()) out += cue(start, end, lines);
  return out;
}

std::string Transcript::cue(std::int64_t start, std::int64_t end,
                            const std::vector<std::string>& lines) {
  start = std::max(start, lastEnd_);
  end = std::max(end, start + 1);
  lastEnd_ = end;
  std::string out;
  char separator = ',';
  if (kind_ == Kind::srt) {
    out = std::to_string(++cueCount_) + "\n";
  } else {
    separator = '.';
  }
  out += timestamp(start, separator) + " --> " + timestamp(end, separator) + "\n";
  for (const std::string& line : lines) {
    out += (kind_ == Kind::vtt ? escapeForVtt(line) : line) + "\n";
  }
  return out + "\n";
}

}  // namespace earshot
