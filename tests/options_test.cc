/*
 * Checks the command line reader with tables: a row holds the arguments and what they must give,
 * and a loop parses it and compares fields of the result. The first table covers which action wins
 * and the exact text of complaints, the later ones the values kept for the sound file, the output
 * format and the model. The last test searches the usage text instead of parsing. No state passes
 * from one row or test to the next.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace earshot {
namespace {

using Action = CommandLine::Action;

// The list holds the arguments without a program name, so an empty one is a call with no
// arguments.
CommandLine parse(std::vector<const char*> args) {
  return parseCommandLine(args);
}

TEST(OptionsTest, ActionsAndComplaints) {
  struct Case {
    std::vector<const char*> args;
    Action action;
    std::string complaint;
  };
  // Among options that ask for an action the first wins, so -h before --version gives help. A
  // misuse beats them wherever it stands: --help followed by call is refused. With two faults the
  // earlier is named, as in --output csv --bogus, where it is csv.
  const std::vector<Case> cases = {
      {{}, Action::run, ""},
      {{"--help"}, Action::help, ""},
      {{"-h"}, Action::help, ""},
      {{"--version"}, Action::version, ""},
      {{"-h", "--version"}, Action::help, ""},
      {{"--version", "--help", "-h"}, Action::version, ""},
      {{"--verbose"}, Action::misuse, "unknown option '--verbose'"},
      {{"--vers"}, Action::misuse, "unknown option '--vers'"},
      {{"-help"}, Action::misuse, "unknown option '-help'"},
      {{"--h"}, Action::misuse, "unknown option '--h'"},
      {{"-V"}, Action::misuse, "unknown option '-V'"},
      {{"call"}, Action::misuse, "unexpected argument 'call'"},
      {{"--help", "call"}, Action::misuse, "unexpected argument 'call'"},
      {{"x", "--bogus"}, Action::misuse, "unexpected argument 'x'"},  // the first one is named
      {{"--list-devices"}, Action::listDevices, ""},
      {{"--list-devices", "--help"}, Action::listDevices, ""},
      {{"--version", "--list-devices"}, Action::version, ""},
      {{"--audio", "a.wav"}, Action::run, ""},
      {{"--audio", "a.wav", "--fast"}, Action::run, ""},
      {{"--fast", "--audio", "a.wav"}, Action::run, ""},
      {{"--audio"}, Action::misuse, "option '--audio' needs a FILE"},
      {{"--audio", ""}, Action::misuse, "option '--audio' needs a FILE"},
      {{"--fast"}, Action::misuse, "option '--fast' needs '--audio FILE'"},
      {{"--help", "--fast"}, Action::misuse, "option '--fast' needs '--audio FILE'"},
      {{"--audio=a.wav"}, Action::run, ""},
      {{"--audio=a.wav", "--output=srt"}, Action::run, ""},
      {{"--audio="}, Action::misuse, "option '--audio' needs a FILE"},
      {{"--help=yes"}, Action::misuse, "option '--help' takes no value"},
      {{"--audio", "a.wav", "--fast="}, Action::misuse, "option '--fast' takes no value"},
      {{"--bogus=1"}, Action::misuse, "unknown option '--bogus=1'"},
      {{"-h=1"}, Action::misuse, "unknown option '-h=1'"},
      // Standard input carries the setup line.
      {{"--audio", "-"},
       Action::misuse,
       "option '--audio' reads a file, not standard input ('-'), which carries the setup line"},
      {{"--audio=-", "--fast"},
       Action::misuse,
       "option '--audio' reads a file, not standard input ('-'), which carries the setup line"},
      {{"--list-devices", "x"}, Action::misuse, "unexpected argument 'x'"},
      {{"--audio", "a.wav", "--output", "srt"}, Action::run, ""},
      {{"--output", "text", "--audio", "a.wav"}, Action::run, ""},
      {{"--output", "srt"}, Action::misuse, "option '--output' needs '--audio FILE'"},
      {{"--output", "json"}, Action::misuse, "option '--output' needs '--audio FILE'"},
      {{"--audio", "a.wav", "--output"}, Action::misuse, "option '--output' needs a FORMAT"},
      {{"--audio", "a.wav", "--output", "SRT"},
       Action::misuse,
       "option '--output' takes json, srt, vtt or text, not 'SRT'"},
      {{"--output", "csv", "--bogus"},
       Action::misuse,
       "option '--output' takes json, srt, vtt or text, not 'csv'"},
  };
  for (const Case& c : cases) {
    CommandLine line = parse(c.args);
    // An empty row has no first element to read, hence the placeholder label.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.complaint, c.complaint) << shown;
  }
}

TEST(OptionsTest, TheFileAndItsPace) {
  struct Case {
    std::vector<const char*> args;
    std::string audio;
    bool fast;
  };
  // After --audio the word --fast is the file name, so the flag stays false. With an equals sign
  // the name starts after the first one: --audio=a=b.wav gives a=b.wav. A lone - is refused in the
  // table above, while ./- passes as a path.
  const std::vector<Case> cases = {
      {{}, "", false},
      {{"--audio", "a.wav"}, "a.wav", false},
      {{"--audio", "--fast"}, "--fast", false},  // a value is taken as it is
      {{"--fast", "--audio", "./-"}, "./-", true},
      {{"--audio=a=b.wav", "--fast"}, "a=b.wav", true},
      {{"--audio", "a.wav", "--audio", "b.flac"}, "b.flac", false},  // the last one counts
  };
  for (const Case& c : cases) {
    CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, Action::run);
    EXPECT_EQ(line.audio, c.audio);
    EXPECT_EQ(line.fast, c.fast);
  }
}

TEST(OptionsTest, TheOutputFormat) {
  using Output = CommandLine::Output;
  // Without --output the format is json, and a later --output replaces an earlier one: srt then
  // vtt gives vtt.
  const std::vector<std::pair<std::vector<const char*>, Output>> cases = {
      {{"--audio", "a.wav"}, Output::json},
      {{"--audio", "a.wav", "--output", "json"}, Output::json},
      {{"--audio", "a.wav", "--output", "srt"}, Output::srt},
      {{"--audio", "a.wav", "--output", "vtt"}, Output::vtt},
      {{"--audio", "a.wav", "--output", "text"}, Output::text},
      {{"--audio", "a.wav", "--output", "srt", "--output", "vtt"}, Output::vtt},
      {{"--audio=a.wav", "--output=text"}, Output::text},
  };
  for (const auto& [args, output] : cases) {
    CommandLine line = parse(args);
    EXPECT_EQ(line.action, Action::run);
    // Each row has at least one argument, which back() needs.
    EXPECT_EQ(line.output, output) << args.back();
  }
}

// --download's model may be left out: the next argument is the model unless it is an option.
TEST(OptionsTest, TheModelToDownload) {
  struct Case {
    std::vector<const char*> args;
    Action action;
    // Compared whichever action wins: --help --download m gives help and still keeps m.
    std::string model;
  };
  // In --download a b the model stays a, and b is the stray argument. --list-models takes no
  // value, so a name after it is a misuse and leaves the model empty.
  const std::vector<Case> cases = {
      {{"--download"}, Action::download, ""},
      {{"--download", "openai/whisper-tiny"}, Action::download, "openai/whisper-tiny"},
      {{"--download", "--help"}, Action::download, ""},
      {{"--help", "--download", "m"}, Action::help, "m"},
      {{"--download", "a", "b"}, Action::misuse, "a"},  // one model at a time
      {{"--list-models"}, Action::listModels, ""},
      {{"--list-models", "openai/whisper-tiny"}, Action::misuse, ""},
  };
  for (const Case& c : cases) {
    CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, c.action) << c.args.back();
    EXPECT_EQ(line.model, c.model) << c.args.back();
  }
}

TEST(OptionsTest, UsageNamesEveryOptionAndItsValue) {
  std::string text = usage();
  // A plain substring search: the text around the names may change, but an option and its value
  // name must stand together exactly as here.
  for (const char* shown : {"-h, --help", "--version", "--list-devices", "--audio FILE", "--fast",
                            "--output FORMAT", "--download [MODEL]", "--list-models"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace earshot
