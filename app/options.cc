#include "app/options.h"

#include <algorithm>
#include <string_view>

namespace earshot {
namespace {

// One option: its names, what the usage says of it, and what it sets.
struct Option {
  std::string_view longName;  // without the leading "--"
  char shortName;             // 0 when there is none
  std::string_view summary;
  void (*apply)(CommandLine& line);
};

void choose(CommandLine& line, CommandLine::Action action) {
  if (line.action == CommandLine::Action::run) line.action = action;
}

constexpr Option kOptions[] = {
    {"help", 'h', "print this help and exit",
     [](CommandLine& line) { choose(line, CommandLine::Action::help); }},
    {"version", 0, "print the version and exit",
     [](CommandLine& line) { choose(line, CommandLine::Action::version); }},
};

const Option* find(std::string_view arg) {
  for (const Option& option : kOptions) {
    if (arg.size() == 2 && arg[0] == '-' && option.shortName != 0 && arg[1] == option.shortName) {
      return &option;
    }
    if (arg.starts_with("--") && arg.substr(2) == option.longName) return &option;
  }
  return nullptr;
}

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine line;
  for (std::string_view arg : args) {
    if (const Option* option = find(arg)) {
      option->apply(line);
    } else {
      line.action = CommandLine::Action::misuse;
      line.complaint = arg.starts_with("-") && arg.size() > 1
                           ? "unknown option '" + std::string(arg) + "'"
                           : "unexpected argument '" + std::string(arg) + "'";
      return line;
    }
  }
  return line;
}

std::string usage() {
  std::string text =
      "usage: earshot [option]\n"
      "Listens to the default microphone and writes what it recognises as JSON lines.\n"
      "Write one setup line to standard input, such as {\"mode\":\"call\"}; read the events\n"
      "from standard output; write \"stop\" or close standard input to end the run.\n"
      "\n";
  for (const Option& option : kOptions) {
    std::string names = option.shortName ? std::string{'-', option.shortName, ','} : "   ";
    names += " --";
    names += option.longName;
    names.resize(std::max<std::size_t>(names.size() + 2, 18), ' ');
    text += "  " + names + std::string(option.summary) + "\n";
  }
  text += "\nSee earshot(1) for the events and exit statuses.\n";
  return text;
}

std::string versionLine() {
  return "earshot " EARSHOT_VERSION "\n";
}

}  // namespace earshot
