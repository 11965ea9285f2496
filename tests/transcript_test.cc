/*
 * Feeds event sequences to Transcript and checks the subtitles or plain text that come back. One
 * test reads the SubRip and WebVTT output back with a small strict parser and checks limits that
 * hold for every cue; the other compares exact strings. A Transcript keeps state between calls,
 * such as the cue number and whether the header is out, so the events of a run go through one
 * object in order and the returned pieces are concatenated.
 */
#include "protocol/transcript.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace earshot {
namespace {

struct Cue {
  std::int64_t start, end;
  std::vector<std::string> lines;
};

// For example 01:02:03,456 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 456 = 3723456. The last part is
// taken as whole milliseconds, which is right only because the patterns in parse() demand three
// digits.
std::int64_t millisecondsOf(const std::string& h, const std::string& m, const std::string& s,
                            const std::string& ms) {
  return ((std::stoll(h) * 60 + std::stoll(m)) * 60 + std::stoll(s)) * 1000 + std::stoll(ms);
}

// Reads SubRip or WebVTT back: every cue with its times and lines, failing on anything else.
std::vector<Cue> parse(const std::string& written, Transcript::Kind kind) {
  std::istringstream in(written);
  std::string line;
  if (kind == Transcript::Kind::vtt) {
    EXPECT_TRUE(std::getline(in, line) && line == "WEBVTT");
    EXPECT_TRUE(std::getline(in, line) && line.empty());
  }
  // The formats differ in the mark before the milliseconds, a comma in SubRip and a point in
  // WebVTT. Groups 1 to 4 are the start, 5 to 8 the end.
  const std::regex times(
      kind == Transcript::Kind::srt
          ? R"((\d\d):(\d\d):(\d\d),(\d\d\d) --> (\d\d):(\d\d):(\d\d),(\d\d\d))"
          : R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) --> (\d\d):(\d\d):(\d\d)\.(\d\d\d))");
  std::vector<Cue> cues;
  while (std::getline(in, line)) {
    if (kind == Transcript::Kind::srt) {
      // Cue numbers start at 1 and have no gaps, also across finals.
      EXPECT_EQ(line, std::to_string(cues.size() + 1));
      EXPECT_TRUE(std::getline(in, line));
    }
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, times)) << line;
    // EXPECT does not stop the function, so a line that failed to match ends the parsing here,
    // before its missing groups would reach std::stoll.
    if (m.empty()) return cues;
    // The match points into `line`, so the times must be converted before the loop below reads
    // over it.
    Cue cue{millisecondsOf(m[1], m[2], m[3], m[4]), millisecondsOf(m[5], m[6], m[7], m[8]), {}};
    while (std::getline(in, line) && !line.empty()) cue.lines.push_back(line);
    cues.push_back(cue);
  }
  return cues;
}

// Each word record has the text "w", so the words of a cue can only come from the event's own
// text. With `details` false the word and alternative fields are absent, not empty.
Event final(const std::string& text, std::int64_t at, const std::vector<std::array<int, 2>>& times,
            bool details = true) {
  Event event = {{"type", "final"}, {"text", text}, {"at", at}};
  if (details) {
    Records words;
    for (const auto& [start, end] : times) {
      words.push_back({{"text", std::string("w")},
                       {"start", std::int64_t{start}},
                       {"end", std::int64_t{end}},
                       {"confidence", 0.5}});
    }
    event["words"] = words;
    event["alternatives"] = Records{};
  }
  return event;
}

// `count` words `each` ms long from `start`, one after the other.
std::vector<std::array<int, 2>> evenly(int start, int count, int each) {
  // evenly(500, 4, 300) gives 500-800, 800-1100, 1100-1400 and 1400-1700: each word starts where
  // the one before it ends.
  std::vector<std::array<int, 2>> times;
  for (int i = 0; i < count; ++i) times.push_back({start + i * each, start + (i + 1) * each});
  return times;
}

// A line break in a cue stands where the text had a space, so joining the lines with single spaces
// restores the text.
std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += (out.empty() ? "" : " ") + piece;
  return out;
}

std::string repeatWords(const std::string& word, int n) {
  std::vector<std::string> words(n, word);
  return joined(words);
}

// Every run of finals, written as cues and read back: times increase and stay within the
// words', each line at most 42 characters, each cue at most two lines and 7 s (unless one word
// is longer), and the cues' text is the finals' text.
TEST(TranscriptTest, CuesReadBackAsTheFinals) {
  const std::string longWord(50, 'x');
  struct Case {
    std::string name;
    std::vector<Event> finals;
  };
  // Thirty times "calendar" needs at least eight lines, as four words take 35 characters and five
  // take 44. Of the two-second words three fit in a cue, 6 s, and a fourth would make 8 s. The
  // texts must stay free of <, > and &, because parse() does not undo WebVTT's escaping.
  const std::vector<Case> cases = {
      {"one short final", {final("Turn on the light.", 2000, evenly(500, 4, 300))}},
      {"many words make several lines and cues",
       {final(repeatWords("calendar", 30), 12000, evenly(0, 30, 200))}},
      {"slow words: seven seconds a cue",
       {final(repeatWords("hmm", 10), 21000, evenly(0, 10, 2000))}},
      {"a word longer than a line", {final("a " + longWord + " b", 3000, evenly(0, 3, 500))}},
      {"several finals in order",
       {final("Hello can you hear me.", 1500, evenly(100, 5, 250)),
        final("The meeting has been moved to next week.", 5000, evenly(2000, 8, 300)),
        final("Let me check my calendar.", 9000, evenly(6000, 5, 400))}},
      {"fewer words than the text's: shared out by length",
       {final("It's five o'clock, isn't it?", 4000, evenly(1000, 3, 600))}},
      {"no details: from the last cue to at",
       {final("First one.", 2000, evenly(500, 2, 500)),
        final("Then a fallback without words.", 6000, {}, false)}},
      {"non-ASCII text counts characters",
       {final(repeatWords("caf\xC3\xA9", 20), 9000, evenly(0, 20, 300))}},
  };
  for (Transcript::Kind kind : {Transcript::Kind::srt, Transcript::Kind::vtt}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (kind == Transcript::Kind::srt ? " (srt)" : " (vtt)"));
      Transcript transcript(kind);
      std::string written = transcript.format({{"type", "listening"}});
      std::vector<std::string> texts;
      for (const Event& e : c.finals) {
        // Partials must add nothing; if one did, its text would break the parsing or the
        // comparison of the texts.
        written += transcript.format({{"type", "partial"}, {"text", std::string("ignored")}});
        written += transcript.format(e);
        texts.push_back(std::get<std::string>(e.at("text")));
      }
      written += transcript.format({{"type", "ended"}});
      std::vector<Cue> cues = parse(written, kind);
      std::vector<std::string> lines;
      std::int64_t last = 0;
      for (const Cue& cue : cues) {
        // A cue may start exactly where the last one ended, but must not overlap it or have no
        // length.
        EXPECT_GE(cue.start, last);
        EXPECT_GT(cue.end, cue.start);
        last = cue.end;
        EXPECT_LE(cue.lines.size(), Transcript::kCueLines);
        // A single word cannot be split over cues, so its cue may exceed the time limit; likewise
        // a line without a space may exceed the width.
        bool oneLongWord = cue.lines.size() == 1 && cue.lines[0].find(' ') == std::string::npos;
        if (!oneLongWord) {
          EXPECT_LE(cue.end - cue.start, Transcript::kCueMilliseconds);
        }
        for (const std::string& line : cue.lines) {
          if (line.find(' ') != std::string::npos) {
            // Counted in characters, not bytes: eight times "café" is 39 characters, which fits,
            // but 47 bytes.
            EXPECT_LE(text::graphemeCount(line), Transcript::kLineCharacters) << line;
          }
          lines.push_back(line);
        }
      }
      EXPECT_EQ(joined(lines), joined(texts));
      // Without word times a cue may reach as far as the final's `at`, but no cue may end after
      // it.
      EXPECT_LE(last, std::get<std::int64_t>(c.finals.back().at("at")));
    }
  }
}

TEST(TranscriptTest, WordTimesAndFormats) {
  Transcript srt(Transcript::Kind::srt);
  // The cue runs from the first word's start to the last word's end, 3910 to 4900; `at`, 5230,
  // plays no part when there are word times.
  EXPECT_EQ(srt.format(final("Turn on the light.", 5230,
                             {{3910, 4120}, {4120, 4250}, {4250, 4400}, {4400, 4900}})),
            "1\n00:00:03,910 --> 00:00:04,900\nTurn on the light.\n\n");
  // The same object goes on counting, hence cue 2. The start, 3723000 ms, is 1 h, 2 min and 3 s,
  // so it also checks the carry into hours.
  EXPECT_EQ(srt.format(final("Late.", 3724000, {{3723000, 3723456}})),
            "2\n01:02:03,000 --> 01:02:03,456\nLate.\n\n");
  // WebVTT: the header before the first event, times with a point, markup characters escaped.
  Transcript vtt(Transcript::Kind::vtt);
  EXPECT_EQ(vtt.format({{"type", "listening"}}), "WEBVTT\n\n");
  // Unescaped, the arrow in the text could be taken for a timing line.
  EXPECT_EQ(vtt.format(final("<b> & -->", 2000, evenly(1000, 3, 100))),
            "00:00:01.000 --> 00:00:01.300\n&lt;b&gt; &amp; --&gt;\n\n");
  // Plain text: one line per final, nothing else.
  Transcript text(Transcript::Kind::text);
  std::string written = text.format({{"type", "listening"}});
  written += text.format(final("One.", 1000, evenly(0, 1, 100)));
  written += text.format({{"type", "error"}, {"code", std::string("no_microphone")}});
  // A final without word records still gives its line, as plain text needs no times.
  written += text.format(final("Two words.", 3000, {}, false));
  written += text.format({{"type", "ended"}});
  EXPECT_EQ(written, "One.\nTwo words.\n");
  // An error run's WebVTT is a valid empty file.
  Transcript failed(Transcript::Kind::vtt);
  // The header does not depend on a "listening" event: here the run begins with the error.
  EXPECT_EQ(failed.format({{"type", "error"}, {"code", std::string("no_microphone")}}) +
                failed.format({{"type", "ended"}}),
            "WEBVTT\n\n");
}

}  // namespace
}  // namespace earshot
