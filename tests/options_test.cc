#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace earshot {
namespace {

using Action = CommandLine::Action;

CommandLine parse(std::vector<const char*> args) {
  return parseCommandLine(args);
}

TEST(OptionsTest, ActionsAndComplaints) {
  struct Case {
    std::vector<const char*> args;
    Action action;
    std::string complaint;
  };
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
  };
  for (const Case& c : cases) {
    CommandLine line = parse(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.complaint, c.complaint) << shown;
  }
}

}  // namespace
}  // namespace earshot
