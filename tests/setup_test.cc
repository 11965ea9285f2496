/*
 * Checks how one line of JSON becomes a Setup. Most tests hand a line straight to parseSetup and
 * compare the fields, and where a list is passed along, the sentences that explain what was not
 * used. Others go through readSetup, which takes the line from a LineReader over an in-memory
 * file, to fix where the line ends and what stays behind for the next reader. The rule running
 * through the tables is that an unusable value costs its own key, while a line that is not an
 * object costs them all. The last test runs a folder of JSON files through both ways in.
 */
#include "setup/setup.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace earshot {
namespace {

using Words = std::vector<std::string>;

// A LineReader over `bytes` held in memory, as standard input would deliver them.
class Input {
 public:
  // Writing leaves the file offset at the end, so it must go back to 0 before anything is read;
  // otherwise the reader would meet the end of input at once. The reader is held in an optional so
  // that it can be built after those steps, in the constructor's body.
  explicit Input(const std::string& bytes) : fd_(memfd_create("input", 0)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd_, 0, SEEK_SET);
    reader_.emplace(fd_);
  }
  // The descriptor belongs to this object, so a reference from reader() must not be used once the
  // Input is gone.
  ~Input() { close(fd_); }
  LineReader& reader() { return *reader_; }

 private:
  int fd_;
  std::optional<LineReader> reader_;
};

// Lets tables spell the mode as text, which also makes failures readable. A mode other than call
// comes out as "dictation".
std::string modeName(Mode mode) {
  return mode == Mode::call ? "call" : "dictation";
}

// Takes the road of real input, with the line split off by the reader, where parseSetup gets its
// line ready cut.
Setup readFrom(const std::string& bytes) {
  Input input(bytes);
  return readSetup(input.reader());
}

// Builds a JSON array: a size above 1 means something already follows the bracket, so a comma is
// due. {"w0","w1"} gives ["w0","w1"] and an empty list gives []. Nothing is escaped, so words with
// a quote or a backslash must not be passed.
std::string quoted(const Words& words) {
  std::string out = "[";
  for (const std::string& w : words) out += (out.size() > 1 ? ",\"" : "\"") + w + "\"";
  return out + "]";
}

// numbered(3) gives w0, w1, w2. The words differ from each other, so a comparison shows which were
// kept and in what order.
Words numbered(int n, const std::string& prefix = "w") {
  Words words;
  for (int i = 0; i < n; ++i) words.push_back(prefix + std::to_string(i));
  return words;
}

// For text of several bytes, which the std::string(count, char) constructor cannot repeat.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SetupTest, Defaults) {
  // Inside a TEST body the type needs its namespace: the body is a member of a class derived from
  // testing::Test, which has a member named Setup that would be found first.
  earshot::Setup setup;
  EXPECT_EQ(setup.mode, Mode::dictation);
  EXPECT_TRUE(setup.words.empty());
  EXPECT_FALSE(setup.microphoneEvents);
  EXPECT_FALSE(setup.details);
  EXPECT_EQ(setup.noSpeechSeconds, 0);
}

TEST(SetupTest, HostKeys) {
  struct Case {
    std::string line;
    bool microphoneEvents;
    bool details;
    // 0 means that no limit is set, so it is also what an unusable value leaves behind.
    double noSpeechSeconds;
  } cases[] = {
      {R"({"mode":"call","words":["a"]})", false, false, 0},
      {R"({"events":["microphone"]})", true, false, 0},
      {R"({"events":["later","microphone"]})", true, false, 0},
      {R"({"events":["later"]})", false, false, 0},
      {R"({"events":[]})", false, false, 0},
      {R"({"events":"microphone"})", false, false, 0},
      {R"({"events":["microphone",1]})", false, false, 0},
      {R"({"events":[["microphone"]]})", false, false, 0},
      {R"({"events":["Microphone"," microphone"]})", false, false, 0},
      {R"({"events":{"microphone":true}})", false, false, 0},
      {R"({"details":true})", false, true, 0},
      {R"({"details":false})", false, false, 0},
      {R"({"details":1})", false, false, 0},
      {R"({"details":"true"})", false, false, 0},
      {R"({"details":null})", false, false, 0},
      {R"({"noSpeechSeconds":1})", false, false, 1},
      {R"({"noSpeechSeconds":600})", false, false, 600},
      {R"({"noSpeechSeconds":2.5})", false, false, 2.5},
      {R"({"noSpeechSeconds":1e1})", false, false, 10},
      {R"({"noSpeechSeconds":0.999})", false, false, 0},
      {R"({"noSpeechSeconds":600.001})", false, false, 0},
      {R"({"noSpeechSeconds":0})", false, false, 0},
      {R"({"noSpeechSeconds":-5})", false, false, 0},
      {R"({"noSpeechSeconds":1e400})", false, false, 0},
      {R"({"noSpeechSeconds":18446744073709551615})", false, false, 0},
      {R"({"noSpeechSeconds":"5"})", false, false, 0},
      {R"({"noSpeechSeconds":true})", false, false, 0},
      {R"({"noSpeechSeconds":[5]})", false, false, 0},
      {R"({"mode":"call","events":["microphone"],"details":true,"noSpeechSeconds":30})", true, true,
       30},
      // The last of a repeated key counts, as for every key.
      {R"({"details":true,"details":false})", false, false, 0},
      // One unusable key leaves the others as they are.
      {R"({"events":["microphone"],"details":"yes","noSpeechSeconds":5})", true, false, 5},
  };
  // The line is the label, as it alone identifies a row. The seconds are compared exactly, which
  // holds because they are passed on without arithmetic.
  for (const Case& c : cases) {
    earshot::Setup setup = parseSetup(c.line);
    EXPECT_EQ(setup.microphoneEvents, c.microphoneEvents) << c.line;
    EXPECT_EQ(setup.details, c.details) << c.line;
    EXPECT_EQ(setup.noSpeechSeconds, c.noSpeechSeconds) << c.line;
  }
  // The host's keys must not disturb the two that the table above leaves unchecked.
  earshot::Setup call = parseSetup(R"({"mode":"call","words":["Ngozi"],"details":true})");
  EXPECT_EQ(call.mode, Mode::call);
  EXPECT_EQ(call.words, Words{"Ngozi"});
}

TEST(SetupTest, Model) {
  EXPECT_EQ(parseSetup(R"({"model":"pocketsphinx"})").model, "pocketsphinx");
  EXPECT_EQ(parseSetup(R"({"model":"/srv/models/tiny"})").model, "/srv/models/tiny");
  // An empty string, a wrong type, null and a missing key all end in the same empty name, which
  // stands for the default model.
  for (const char* line : {R"({"model":""})", R"({"model":1})", R"({"model":null})", "{}"})
    EXPECT_EQ(parseSetup(line).model, "") << line;
}

// Two lower-case letters or "auto"; whether the model knows the code is the loader's to say.
TEST(SetupTest, Language) {
  struct Case {
    std::string line;
    std::string language;
    // Tells a fallback from a choice: null and a missing key give "en" silently, while "FR" gives
    // "en" with a complaint.
    bool problem;
  } cases[] = {
      {R"({})", "en", false},
      {R"({"language":null})", "en", false},
      {R"({"language":"fr"})", "fr", false},
      {R"({"language":"auto"})", "auto", false},
      {R"({"language":"xx"})", "xx", false},
      {R"({"language":"FR"})", "en", true},
      {R"({"language":"Auto"})", "en", true},
      {R"({"language":"fra"})", "en", true},
      {R"({"language":"f"})", "en", true},
      {R"({"language":""})", "en", true},
      {R"({"language":"fr "})", "en", true},
      {R"({"language":"f1"})", "en", true},
      {R"({"language":"\u00e9"})", "en", true},  // two bytes of UTF-8, no letters
      {R"({"language":"f\u00e9"})", "en", true},
      {R"({"language":["fr"]})", "en", true},
      {R"({"language":1})", "en", true},
      {R"({"language":true})", "en", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    EXPECT_EQ(parseSetup(c.line, &problems).language, c.language) << c.line;
    // One bad value must give one sentence, so a second complaint about the same key fails as
    // well.
    EXPECT_EQ(problems.size(), c.problem ? 1u : 0u) << c.line;
  }
}

// The limits 5 and 300 are themselves allowed. A value outside them returns to the default of 30
// and is not clamped: 4.999 gives 30, not 5. As with the language, null counts as not set and
// draws no complaint.
TEST(SetupTest, LongestUtterance) {
  struct Case {
    std::string line;
    double seconds;
    bool problem;
  } cases[] = {
      {R"({})", 30, false},
      {R"({"maxUtteranceSeconds":5})", 5, false},
      {R"({"maxUtteranceSeconds":300})", 300, false},
      {R"({"maxUtteranceSeconds":62.5})", 62.5, false},
      {R"({"maxUtteranceSeconds":null})", 30, false},
      {R"({"maxUtteranceSeconds":4.999})", 30, true},
      {R"({"maxUtteranceSeconds":300.5})", 30, true},
      {R"({"maxUtteranceSeconds":"60"})", 30, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    EXPECT_EQ(parseSetup(c.line, &problems).maxUtteranceSeconds, c.seconds) << c.line;
    EXPECT_EQ(problems.size(), c.problem ? 1u : 0u) << c.line;
  }
}

TEST(SetupTest, Mode) {
  struct Case {
    std::string line;
    Mode mode;
  } cases[] = {
      {R"({"mode":"call"})", Mode::call},
      {R"( { "mode" : "call" } )", Mode::call},
      {R"({"mode":"\u0063all"})", Mode::call},  // an escape is the same string
      {R"({"mode":"dictation"})", Mode::dictation},
      {R"({"mode":"Call"})", Mode::dictation},
      {R"({"mode":"CALL"})", Mode::dictation},
      {R"({"mode":" call"})", Mode::dictation},
      {R"({"mode":"call "})", Mode::dictation},
      {R"({"mode":"call\n"})", Mode::dictation},
      {R"({"mode":"call\u0000"})", Mode::dictation},
      {R"({"mode":"calls"})", Mode::dictation},
      {R"({"mode":""})", Mode::dictation},
      {R"({"mode":1})", Mode::dictation},
      {R"({"mode":null})", Mode::dictation},
      {R"({"mode":true})", Mode::dictation},
      {R"({"mode":["call"]})", Mode::dictation},
      {R"({"mode":{"mode":"call"}})", Mode::dictation},
      {R"({"Mode":"call"})", Mode::dictation},
      {R"({"other":"call"})", Mode::dictation},
      {R"({"x":{"mode":"call"}})", Mode::dictation},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSetup(c.line).mode, c.mode) << c.line;
}

// A lone surrogate or a number out of range makes the parser refuse the whole line: only the
// key that holds it is left out, with a reason, and the rest of the line is used.
TEST(SetupTest, AKeyTheParserCannotReadIsLeftOutWithAReason) {
  // Shared by the rows below. The text must match word for word, since whole sentences are
  // compared.
  const std::string surrogate =
      "it holds a lone surrogate, half of a UTF-16 pair, which is no character";
  struct Case {
    std::string line;
    Mode mode;
    Words words;
    double noSpeechSeconds;
    Words problems;
  };
  // In the first row the surrogate sits in one word, yet the whole of "words" goes, while the mode
  // and the 5 seconds stay. A number is quoted as the line spells it, so -1E+400 keeps its capital
  // and its plus sign. The key "x" holds two faults, but the first alone is named, and "x" is not
  // reported again as unknown. A key that is itself broken is shown with its backslash doubled.
  const Case cases[] = {
      {R"({"mode":"call","words":["Ngozi\ud800"],"noSpeechSeconds":5})",
       Mode::call,
       {},
       5,
       {"the key \"words\" is not read: " + surrogate}},
      {R"({"mode":"call","words":["Ngozi"],"noSpeechSeconds":1e400})",
       Mode::call,
       {"Ngozi"},
       0,
       {"the key \"noSpeechSeconds\" is not read: the number 1e400 is out of range"}},
      {R"({ "noSpeechSeconds" : -1E+400 , "mode" : "call" })",
       Mode::call,
       {},
       0,
       {"the key \"noSpeechSeconds\" is not read: the number -1E+400 is out of range"}},
      {R"({"mode":"call","x":{"y":["\udc00",1e999]},"words":["a"]})",
       Mode::call,
       {"a"},
       0,
       {"the key \"x\" is not read: " + surrogate}},
      {R"({"\udfff":1,"mode":"call"})",
       Mode::call,
       {},
       0,
       {R"(the key "\\udfff" is not read: )" + surrogate}},
      {R"({"mode":"call\ud800"})",
       Mode::dictation,
       {},
       0,
       {"the key \"mode\" is not read: " + surrogate}},
      // A pair is a character; a line broken elsewhere is still not an object.
      {R"({"mode":"call","words":["\ud83d\ude00"]})", Mode::call, {"\xF0\x9F\x98\x80"}, 0, {}},
      {R"({"mode":"call","words":["\ud800"],})",
       Mode::dictation,
       {},
       0,
       {"not a JSON object on one line, so the defaults are used (dictation, no words)"}},
      // A member that is broken besides its surrogate is not JSON, so neither is the line.
      {R"({"mode":"call","x":["\ud800\ud800\x"]})",
       Mode::dictation,
       {},
       0,
       {"not a JSON object on one line, so the defaults are used (dictation, no words)"}},
      // The parser's complaint quotes what it last read: words from the line are not its own.
      {R"({"mode":"call","k":"invalid string: surrogate"x})",
       Mode::dictation,
       {},
       0,
       {"not a JSON object on one line, so the defaults are used (dictation, no words)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    earshot::Setup setup = parseSetup(c.line, &problems);
    EXPECT_EQ(setup.mode, c.mode) << c.line;
    EXPECT_EQ(setup.words, c.words) << c.line;
    EXPECT_EQ(setup.noSpeechSeconds, c.noSpeechSeconds) << c.line;
    // The whole list is compared, so a missing, extra or reordered sentence fails the row.
    EXPECT_EQ(problems, c.problems) << c.line;
  }
}

// A sound file is heard in call mode unless the line names dictation.
TEST(SetupTest, TheModeWhenTheLineNamesNone) {
  struct Case {
    const char* line;
    Mode mode;
    // Null where no complaint is expected.
    const char* problem;
  };
  // With call as the fallback, both the result and the wording change: the sentences say "call is
  // used" and "(call, no words)". "Dictation" with a capital is no valid mode, so it falls back to
  // call rather than to the mode it resembles.
  const Case cases[] = {
      {"", Mode::call, nullptr},
      {"{}", Mode::call, nullptr},
      {R"({"words":["Ngozi"]})", Mode::call, nullptr},
      {R"({"mode":"dictation"})", Mode::dictation, nullptr},
      {R"({"mode":"call"})", Mode::call, nullptr},
      {R"({"mode":"Dictation"})", Mode::call,
       R"("mode":"Dictation" means nothing; call is used (the modes are "call" and "dictation"))"},
      {"not json", Mode::call,
       "not a JSON object on one line, so the defaults are used (call, no words)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    EXPECT_EQ(parseSetup(c.line, &problems, Mode::call).mode, c.mode) << c.line;
    // The null test has to come first, as a std::string cannot be built from a null pointer.
    if (c.problem) {
      EXPECT_EQ(problems, std::vector<std::string>{c.problem}) << c.line;
    } else {
      EXPECT_TRUE(problems.empty()) << c.line;
    }
  }
  // The fallback must also hold when the input ends before a line arrives. The null list means
  // that the complaints are not wanted.
  Input ended("");
  EXPECT_EQ(readSetup(ended.reader(), nullptr, Mode::call).mode, Mode::call);
}

TEST(SetupTest, NotAUsableObjectGivesDefaults) {
  // Several rows hold a complete "mode":"call" before the fault. Since dictation is expected,
  // nothing read up to that point may leak into the result.
  const char* lines[] = {
      "",
      " ",
      "not json",
      R"({"mode":"call"} x)",
      R"({"mode":"call"}{})",
      R"({"mode":"call",})",
      R"({"mode":"call")",
      R"({'mode':'call'})",
      R"({"mode":"call"} // comment)",
      R"(["mode","call"])",
      R"("call")",
      "1",
      "null",
      "true",
  };
  for (const char* line : lines) {
    earshot::Setup setup = parseSetup(line);
    EXPECT_EQ(setup.mode, Mode::dictation) << line;
    EXPECT_TRUE(setup.words.empty()) << line;
  }
  // A NUL byte is never part of JSON text, not even trailing, nor escaped in a member left out
  // for its lone surrogate.
  for (std::string line :
       {std::string("{\"mode\":\"call\"}\0", 16), std::string("{\"mode\":\"call\"}\0garbage", 23),
        std::string("{\"mode\":\"call\"\0}", 16),
        std::string(R"({"k":"\uD800\)") + '\0' + R"(","mode":"call"})"}) {
    // The lengths given above are needed because a string built from a plain literal ends at its
    // first NUL. The object is 15 bytes, so 16 takes in one NUL and 23 the seven letters of
    // garbage after it. In the third string the NUL stands before the closing brace, again 16
    // bytes in all.
    EXPECT_EQ(parseSetup(line).mode, Mode::dictation);
  }
}

TEST(SetupTest, Words) {
  std::string word60 = std::string(60, 'x');
  std::string e = "e\xCC\x81";  // one character of three bytes
  // Starts as a valid array of 250 words. The next line swaps the final bracket for ",1]", which
  // puts a number in place 251, well past the 200 words that are kept. The list must still be
  // refused, so types are checked over the whole array before it is cut.
  std::string numberAfterTheCap = quoted(numbered(250));
  numberAfterTheCap.replace(numberAfterTheCap.size() - 1, 1, ",1]");
  struct Case {
    std::string name, line, mode;
    // The words kept, in the order of the line. A wrong type anywhere empties the list, whereas an
    // empty or overlong string costs just itself.
    Words words;
  } cases[] = {
      {"missing", R"({"mode":"call"})", "call", {}},
      {"one string instead of an array", R"({"mode":"call","words":"hello"})", "call", {}},
      {"null", R"({"words":null})", "dictation", {}},
      {"object", R"({"words":{"a":"b"}})", "dictation", {}},
      {"a string and a number", R"({"mode":"call","words":["hello",1]})", "call", {}},
      {"a nested array", R"({"words":["a",["b"]]})", "dictation", {}},
      {"a null element", R"({"words":["a",null]})", "dictation", {}},
      {"a non-string after the cap", "{\"words\":" + numberAfterTheCap + "}", "dictation", {}},
      {"empty array", R"({"words":[]})", "dictation", {}},
      {"only empty strings dropped", R"({"words":["",""," "]})", "dictation", {" "}},
      {"untrimmed, duplicates kept",
       R"({"words":[" a ","b","b","a\/b"]})",
       "dictation",
       {" a ", "b", "b", "a/b"}},
      {"60 characters stay, 61 go",
       "{\"words\":[\"" + word60 + "\",\"" + word60 + "y\"]}",
       "dictation",
       {word60}},
      {"combining marks count as one",
       "{\"words\":[\"" + repeat(e, 60) + "\",\"" + repeat(e, 61) + "\"]}",
       "dictation",
       {repeat(e, 60)}},
      {"flags count as one",
       "{\"words\":[\"" + repeat("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 60) + "\"]}",
       "dictation",
       {repeat("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 60)}},
      {"escaped text is counted decoded",
       "{\"words\":[\"" + repeat("\\u00e9", 60) + "\"]}",
       "dictation",
       {repeat("\xC3\xA9", 60)}},
      {"mode stays when words are unusable", R"({"words":[1],"mode":"call"})", "call", {}},
  };
  for (const Case& c : cases) {
    earshot::Setup setup = parseSetup(c.line);
    EXPECT_EQ(modeName(setup.mode), c.mode) << c.name;
    EXPECT_EQ(setup.words, c.words) << c.name;
  }
}

// The name comes back decoded but otherwise untouched. An empty result stands for the default
// microphone, so a wrong type, null and a key in the wrong case all lead there.
TEST(SetupTest, Device) {
  struct Case {
    std::string line;
    std::string device;
  } cases[] = {
      {R"({"device":"alsa_input.usb-Mic"})", "alsa_input.usb-Mic"},
      {R"({"mode":"call","device":"hw:1,0"})", "hw:1,0"},
      {R"({"device":"caf\u00e9 mic"})", "caf\xC3\xA9 mic"},
      {R"({"device":""})", ""},
      {R"({"device":7})", ""},
      {R"({"device":null})", ""},
      {R"({"device":["hw:1"]})", ""},
      {R"({"Device":"hw:1"})", ""},
      {R"({"mode":"call"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSetup(c.line).device, c.device) << c.line;
  // The other keys are read as ever beside it.
  earshot::Setup setup = parseSetup(R"({"device":5,"mode":"call","words":["Ngozi"]})");
  // The unusable 5 for the device must not cost the mode or the words.
  EXPECT_EQ(setup.mode, Mode::call);
  EXPECT_EQ(setup.words, Words{"Ngozi"});
}

// Each part of a line that means something other than it says is one sentence, naming the key
// and what is used instead; what the line sets stays as without them.
TEST(SetupTest, ProblemsAreNamed) {
  const std::string notAnObject =
      "not a JSON object on one line, so the defaults are used (dictation, no words)";
  const std::string noMode = "dictation is used (the modes are \"call\" and \"dictation\")";
  // The order matters twice: this text is quoted as it stands when a key is unknown, and
  // complaints about known keys follow the same order. A key added to the parser's list has to be
  // added here too.
  const std::string allKeys =
      "mode, words, device, events, details, noSpeechSeconds, maxUtteranceSeconds, model, "
      "language";
  // An empty list means silence, which is right for null values, a blank line and an empty
  // "device", but not for an empty "model".
  struct Case {
    std::string line;
    std::vector<std::string> problems;
  } cases[] = {
      // Nothing to say.
      {R"({"mode":"call","words":["Ngozi"],"device":"hw:1","events":["microphone"],)"
       R"("details":false,"noSpeechSeconds":8})",
       {}},
      {R"({"mode":"dictation"})", {}},
      {"", {}},
      {" \t", {}},
      {"{}", {}},
      {R"({"mode":null,"words":null,"details":null,"device":null})", {}},
      {R"({"device":""})", {}},
      {R"({"model":"openai/whisper-tiny"})", {}},
      {R"({"language":"de"})", {}},
      // Not an object.
      {"not json", {notAnObject}},
      {"{", {notAnObject}},
      {R"({"mode":"call",)", {notAnObject}},
      {R"(["mode","call"])", {notAnObject}},
      {"null", {notAnObject}},
      {std::string("{\"mode\":\"call\"}\0", 16), {notAnObject}},
      // A value that means nothing.
      {R"({"mode":"Call"})", {"\"mode\":\"Call\" means nothing; " + noMode}},
      {R"({"mode":1})", {"\"mode\":1 means nothing; " + noMode}},
      {R"({"mode":"call "})", {"\"mode\":\"call \" means nothing; " + noMode}},
      {R"({"noSpeechSeconds":"3"})",
       {"\"noSpeechSeconds\":\"3\" means nothing; no limit is set (a number from 1 to 600 is)"}},
      {R"({"noSpeechSeconds":0.5})",
       {"\"noSpeechSeconds\":0.5 means nothing; no limit is set (a number from 1 to 600 is)"}},
      {R"({"details":"yes"})",
       {"\"details\":\"yes\" means nothing; no details are added (true adds them)"}},
      {R"({"model":""})",
       {"\"model\":\"\" means nothing; the default model is used (a model on the hub such as "
        "\"openai/whisper-base.en\", a folder, or \"pocketsphinx\" is)"}},
      {R"({"language":"French"})",
       {"\"language\":\"French\" means nothing; English (\"en\") is used (an ISO 639-1 code "
        "such as \"fr\", or \"auto\", is)"}},
      {R"({"device":7})",
       {"\"device\":7 means nothing; the default microphone is used (a name from earshot "
        "--list-devices is)"}},
      {R"({"words":"Ngozi"})",
       {"\"words\":\"Ngozi\" means nothing; no words are used (an array of strings is)"}},
      {R"({"words":["a",1]})",
       {"\"words\":[\"a\",1] means nothing; no words are used (an array of strings is)"}},
      {R"({"words":["a","",""]})", {"\"words\": 2 empty or longer than 60 characters, not used"}},
      {R"({"events":"microphone"})",
       {"\"events\":\"microphone\" means nothing; no extra events are sent (an array of names "
        "such as \"microphone\")"}},
      {R"({"events":["microphone","Microphone"]})",
       {"\"events\": \"Microphone\" is not an event name, ignored (the one there is: "
        "\"microphone\")"}},
      // A long value is cut short.
      {"{\"mode\":\"" + std::string(50, 'x') + "\"}",
       {"\"mode\":\"" + std::string(39, 'x') + "... means nothing; " + noMode}},
      // A key that differs only in case; its value is not read.
      {R"({"Mode":"call"})",
       {"the key \"Mode\" is not read: keys are case-sensitive, \"mode\" is one"}},
      {R"({"nospeechseconds":5,"DETAILS":true})",
       {"the key \"DETAILS\" is not read: keys are case-sensitive, \"details\" is one",
        "the key \"nospeechseconds\" is not read: keys are case-sensitive, \"noSpeechSeconds\" "
        "is one"}},
      {R"({"Language":"fr"})",
       {"the key \"Language\" is not read: keys are case-sensitive, \"language\" is one"}},
      // Unknown keys, all in one sentence; the line is used all the same.
      {R"({"unknown":1,"mode":"call"})",
       {"the key \"unknown\" is not one earshot reads, ignored (those are " + allKeys + ")"}},
      {R"({"b":1,"a":{"mode":"call"},"c\n":2,"d":3,"e":4,"f":5,"g":6})",
       {"the keys \"a\", \"b\", \"c\\n\", \"d\", \"e\" and 2 more are not ones earshot reads, "
        "ignored (those are " +
        allKeys + ")"}},
      // Several at once, in the order of the keys above.
      {R"({"mode":"Call","details":1})",
       {"\"mode\":\"Call\" means nothing; " + noMode,
        "\"details\":1 means nothing; no details are added (true adds them)"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    earshot::Setup setup = parseSetup(c.line, &problems);
    EXPECT_EQ(problems, c.problems) << c.line;
    // Asking for the complaints must not change the outcome, so the line is parsed again without a
    // list and the fields are compared.
    earshot::Setup quiet = parseSetup(c.line);
    EXPECT_EQ(setup.mode, quiet.mode) << c.line;
    EXPECT_EQ(setup.details, quiet.details) << c.line;
    EXPECT_EQ(setup.noSpeechSeconds, quiet.noSpeechSeconds) << c.line;
  }
  // The first line of a pretty-printed object is not an object; the rest is left unread.
  Input input("{\n  \"mode\": \"call\"\n}\n");
  std::vector<std::string> problems;
  EXPECT_EQ(readSetup(input.reader(), &problems).mode, Mode::dictation);
  EXPECT_EQ(problems, std::vector<std::string>{notAnObject});
}

TEST(SetupTest, FilterComesBeforeTheCap) {
  // The cap is 200 words, and the first 200 are the ones that stay.
  Words words = numbered(250);
  EXPECT_EQ(parseSetup("{\"words\":" + quoted(words) + "}").words,
            Words(words.begin(), words.begin() + 200));

  // 210 words of which 20 are dropped: all 190 others stay.
  Words usable = numbered(190);
  Words mixed;
  // Of the 190 rounds, 10 have remainder 0 and add an empty string, and 10 have remainder 9 and
  // add a word of 61 letters, which makes 210 entries. Cutting to 200 before filtering would leave
  // only 180 usable words, so the order of the two steps shows in the result.
  for (int i = 0; i < 190; ++i) {
    if (i % 19 == 0) mixed.push_back("");
    if (i % 19 == 9) mixed.push_back(std::string(61, 'z'));
    mixed.push_back(usable[i]);
  }
  // Guards the arithmetic above: with 200 entries or fewer the cap would not come into play and
  // the test would prove nothing.
  ASSERT_EQ(mixed.size(), 210u);
  EXPECT_EQ(parseSetup("{\"words\":" + quoted(mixed) + "}").words, usable);

  // A list of exactly the cap's length must lose nothing, which catches a limit that is off by
  // one.
  Words exactly = numbered(200);
  EXPECT_EQ(parseSetup("{\"words\":" + quoted(exactly) + "}").words, exactly);
}

TEST(SetupTest, ReadsOnlyTheFirstLine) {
  struct Case {
    // The bytes as they would arrive, line ends included. An empty first line is the setup line,
    // so the object on the second is not looked at, and a last line without a newline counts as a
    // line. The literals with \xFF and \xBD are split before the b because a hex escape takes in
    // every hex digit that follows, and b is one.
    std::string name, input, mode;
    Words words;
  } cases[] = {
      {"end of input at once", "", "dictation", {}},
      {"LF", "{\"mode\":\"call\",\"words\":[\"a\"]}\n", "call", {"a"}},
      {"CR LF", "{\"mode\":\"call\",\"words\":[\"a\"]}\r\n", "call", {"a"}},
      {"no newline", "{\"mode\":\"call\"}", "call", {}},
      {"empty first line", "\n{\"mode\":\"call\"}\n", "dictation", {}},
      {"spread over lines", "{\n\"mode\":\"call\"\n}\n", "dictation", {}},
      {"invalid UTF-8 becomes U+FFFD",
       "{\"words\":[\"a\xFF"
       "b\"]}\n",
       "dictation",
       {"a\xEF\xBF\xBD"
        "b"}},
  };
  for (const Case& c : cases) {
    earshot::Setup setup = readFrom(c.input);
    EXPECT_EQ(modeName(setup.mode), c.mode) << c.name;
    EXPECT_EQ(setup.words, c.words) << c.name;
  }
}

TEST(SetupTest, LaterLinesStayForTheNextReader) {
  // The setup takes the lone brace and no more. The same reader then has to return the rest line
  // by line, and the newline after stop must not produce an extra empty line before the end is
  // reported.
  Input input("{\n\"mode\":\"call\"}\nstop\n");
  EXPECT_EQ(readSetup(input.reader()).mode, Mode::dictation);
  EXPECT_EQ(input.reader().readLine(), "\"mode\":\"call\"}");
  EXPECT_EQ(input.reader().readLine(), "stop");
  EXPECT_EQ(input.reader().readLine(), std::nullopt);
}

TEST(SetupTest, InvalidUtf8PassedDirectlyIsRepaired) {
  // Here no reader has cleaned the bytes first. \xC3 opens a two-byte sequence, but a quote
  // follows; the byte alone must become U+FFFD and the quote must still close the string.
  EXPECT_EQ(parseSetup("{\"mode\":\"call\",\"words\":[\"\xC3\"]}").words, Words{"\xEF\xBF\xBD"});
}

TEST(SetupTest, DeepNesting) {
  // The mode stands before the nested value, so reading call tells that the whole line was
  // accepted and dictation that it was refused.
  std::string prefix = R"({"mode":"call","x":)";
  EXPECT_EQ(parseSetup(prefix + std::string(500, '[') + std::string(500, ']') + "}").mode,
            Mode::call);
  // Brackets inside a string are text and must not count towards the depth.
  EXPECT_EQ(parseSetup(prefix + "\"" + std::string(5000, '[') + "\"}").mode, Mode::call);
  // Far too deep to be read: defaults, without exhausting the stack or memory.
  EXPECT_EQ(parseSetup(prefix + std::string(1000000, '[') + std::string(1000000, ']') + "}").mode,
            Mode::dictation);
  // The same through the reader, with braces that are never closed, so the line's length is put to
  // the test there as well.
  EXPECT_EQ(readFrom(prefix + std::string(1000000, '{') + "\n").mode, Mode::dictation);
}

// The public JSON parser corpus beside the repository.
std::filesystem::path corpus() {
  // EARSHOT_SOURCE_DIR has to be defined by the build; the corpus is looked for one level above
  // it.
  return std::filesystem::path(EARSHOT_SOURCE_DIR) / ".." / "shared" / "jsontestsuite" /
         "test_parsing";
}

// Binary mode keeps the bytes as they are on disk, line ends and NULs included. A file that cannot
// be opened gives an empty string.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool hasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos;
}

// In valid JSON a line break can only be whitespace between tokens, so it can become a space.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

// `value` as the value of a member beside "mode":"call".
std::string besideCall(const std::string& value) {
  return R"({"mode":"call","x":)" + value + "}";
}

TEST(SetupCorpusTest, EveryFile) {
  // The corpus is optional, so its absence skips the test rather than failing it.
  if (!std::filesystem::is_directory(corpus())) GTEST_SKIP() << "no corpus at " << corpus();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus())) {
    std::string name = entry.path().filename().string();
    std::string content = contentOf(entry.path());
    // Adds the file name to each failure below, as the checks themselves do not say which file
    // they concern.
    SCOPED_TRACE(name);
    ++files;

    // Whatever the file holds, as the first line or as a whole: no crash, no hang.
    earshot::Setup first = readFrom(content);
    // Unlike the call above, this one sees the content past the first line break.
    earshot::Setup whole = parseSetup(content);

    // The prefix gives the verdict: n_ must be refused and y_ accepted. A file with neither has
    // nothing more to show than that the two calls above return.
    if (name.starts_with("n_")) {
      EXPECT_EQ(first.mode, Mode::dictation);
      EXPECT_TRUE(first.words.empty());
      EXPECT_EQ(whole.mode, Mode::dictation);
      // Not JSON, so not as a member's value either.
      if (!hasLineBreak(content)) {
        EXPECT_EQ(parseSetup(besideCall(content)).mode, Mode::dictation);
      }
    } else if (name.starts_with("y_")) {
      // Valid JSON of any kind is read as a member's value ...
      EXPECT_EQ(readFrom(besideCall(oneLine(content)) + "\n").mode, Mode::call);
      // ... and a top-level object as the setup object itself.
      std::string line = oneLine(content);
      // Spaces and tabs are enough to skip, since oneLine has already turned line breaks into
      // spaces.
      std::size_t brace = line.find_first_not_of(" \t");
      if (brace != std::string::npos && line[brace] == '{') {
        std::size_t next = line.find_first_not_of(" \t", brace + 1);
        // An empty object must not get a comma: {} becomes {"mode":"call"}, while {"a":1} becomes
        // {"mode":"call","a":1}. The search for next always finds something, because in valid JSON
        // at least the closing brace follows the opening one.
        line.insert(brace + 1, line[next] == '}' ? R"("mode":"call")" : R"("mode":"call",)");
        EXPECT_EQ(readFrom(line).mode, Mode::call) << line;
      }
    }
  }
  // A folder that exists but is empty would otherwise pass without a single check.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace earshot
