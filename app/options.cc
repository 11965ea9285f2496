/*
 * Turns the arguments into a CommandLine by way of one table, which also supplies the option lines
 * of the usage text. Parsing goes left to right: an argument is split at its '=', looked up, given
 * its value and handed to the row's function, which writes into the result. The first misuse met
 * on the way ends the pass. Rules that tie one option to another wait until all arguments are
 * read, so they hold in whatever order the options come.
 */
#include "app/options.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "engines/hub/whisper_files.h"

namespace earshot {
namespace {

// One option: its names, its value's name in the usage (empty when it takes none), what the
// usage says of it, what it sets, and whether its value may be left out (the next argument is
// its value then unless it is an option).
struct Option {
  std::string_view longName;  // without the leading "--"
  char shortName;             // 0 when there is none
  std::string_view valueName;
  std::string_view summary;
  // A plain function pointer, so a row's lambda can capture nothing. `value` is empty for an
  // option that takes none; otherwise it views the argument's text, and rows that keep it copy it
  // into a string.
  void (*apply)(CommandLine& line, std::string_view value);
  bool valueOptional = false;
};

// Acts only while the action is still run, so --help --version gives help.
void choose(CommandLine& line, CommandLine::Action action) {
  if (line.action == CommandLine::Action::run) line.action = action;
}

void misuse(CommandLine& line, std::string complaint) {
  line.action = CommandLine::Action::misuse;
  line.complaint = std::move(complaint);
}

void chooseOutput(CommandLine& line, std::string_view format) {
  using Output = CommandLine::Output;
  // Needed since --output json leaves `output` at its default: without this flag, the check for a
  // missing --audio could not tell it from no --output at all.
  line.outputGiven = true;
  if (format == "json") {
    line.output = Output::json;
  } else if (format == "srt") {
    line.output = Output::srt;
  } else if (format == "vtt") {
    line.output = Output::vtt;
  } else if (format == "text") {
    line.output = Output::text;
  } else {
    misuse(line,
           "option '--output' takes json, srt, vtt or text, not '" + std::string(format) + "'");
  }
}

// The rows' order is the order of the usage's option list. A new row is parsed and listed without
// further code, but the synopsis at the top of the usage is written by hand.
constexpr Option kOptions[] = {
    {"audio", 0, "FILE", "hear a sound file (WAV, FLAC, Ogg, MP3, ...) instead of the microphone",
     [](CommandLine& line, std::string_view file) { line.audio = file; }},
    {"fast", 0, "", "with --audio: decode as fast as possible, on the audio's own clock",
     [](CommandLine& line, std::string_view) { line.fast = true; }},
    {"output", 0, "FORMAT", "with --audio: write the finals as srt, vtt or text (default json)",
     chooseOutput},
    {"list-devices", 0, "", "print the capture sources as JSON lines and exit",
     [](CommandLine& line, std::string_view) { choose(line, CommandLine::Action::listDevices); }},
    {"download", 0, "MODEL",
     "fetch a Whisper model (ORG/NAME; without one, the default) from the hub",
     [](CommandLine& line, std::string_view model) {
       choose(line, CommandLine::Action::download);
       line.model = model;
     },
     true},
    {"model", 0, "MODEL",
     "hear with MODEL: a Whisper model on the hub (ORG/NAME), a folder, or pocketsphinx",
     [](CommandLine& line, std::string_view model) { line.model = model; }},
    {"list-models", 0, "", "print the cached Whisper models as JSON lines and exit",
     [](CommandLine& line, std::string_view) { choose(line, CommandLine::Action::listModels); }},
    {"help", 'h', "", "print this help and exit",
     [](CommandLine& line, std::string_view) { choose(line, CommandLine::Action::help); }},
    {"version", 0, "", "print the version and exit",
     [](CommandLine& line, std::string_view) { choose(line, CommandLine::Action::version); }},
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // --name=value, as --name value.
    std::optional<std::string_view> inlineValue;
    // Splits at the first '=' only: --audio=a=b.wav gives the value a=b.wav. An argument with a
    // single dash is left whole.
    if (std::size_t equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      inlineValue = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    const Option* option = find(arg);
    if (option == nullptr) {
      // Quotes args[i], as `arg` has lost its =value by now. A lone '-' counts as an unexpected
      // argument, not as an option.
      misuse(line, arg.starts_with("-") && arg.size() > 1
                       ? "unknown option '" + std::string(args[i]) + "'"
                       : "unexpected argument '" + std::string(args[i]) + "'");
      return line;
    }
    std::string_view value;
    if (option->valueName.empty()) {
      if (inlineValue) {
        misuse(line, "option '" + std::string(arg) + "' takes no value");
        return line;
      }
    } else if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size() &&
               !(option->valueOptional && std::string_view(args[i + 1]).starts_with("-"))) {
      // Steps past the value so that the loop does not read it as an option. A required value may
      // begin with a dash, which is how '--audio -' gets as far as the check after the loop.
      value = args[++i];
    }
    // Catches a value missing at the end of the arguments as well as an empty one, as in
    // '--audio='.
    if (!option->valueName.empty() && !option->valueOptional && value.empty()) {
      misuse(line, "option '" + std::string(arg) + "' needs a " + std::string(option->valueName));
      return line;
    }
    option->apply(line, value);
    if (line.action == CommandLine::Action::misuse) return line;
  }
  if (line.audio == "-") {
    misuse(line,
           "option '--audio' reads a file, not standard input ('-'), which carries the "
           "setup line");
  }
  // For --fast --output srt without --audio, this check and the next both fire, and the later
  // complaint replaces the earlier.
  if (line.fast && line.audio.empty()) misuse(line, "option '--fast' needs '--audio FILE'");
  if (line.outputGiven && line.audio.empty()) {
    misuse(line, "option '--output' needs '--audio FILE'");
  }
  return line;
}

std::string usage() {
  std::string text =
      "usage: earshot [--model MODEL] [--audio FILE [--fast] [--output FORMAT]]\n"
      "       earshot --list-devices | --download [MODEL] | --list-models | --help | --version\n"
      "Listens to the default microphone and writes what it recognises as JSON lines.\n"
      "Write one setup line to standard input, such as {\"mode\":\"call\"}; read the events\n"
      "from standard output; write \"stop\" or close standard input to end the run.\n"
      "A sound file is heard whole, in call mode, unless the setup line asks for dictation.\n"
      "It hears with the default Whisper model (" +
      std::string(hub::kDefaultWhisperModel) +
      ") when that is in the\n"
      "Hugging Face hub's cache (~/.cache/huggingface/hub; earshot --download fetches it),\n"
      "else with PocketSphinx; HF_HUB_OFFLINE=1 keeps it to the cache.\n"
      "\n";
  for (const Option& option : kOptions) {
    std::string names = option.shortName ? std::string{'-', option.shortName, ','} : "   ";
    names += " --";
    names += option.longName;
    if (option.valueOptional) {
      names += " [" + std::string(option.valueName) + "]";
    } else if (!option.valueName.empty()) {
      names += " " + std::string(option.valueName);
    }
    // Pads to 24 columns with at least two spaces after the names: --download [MODEL], 22
    // characters with its indent, just fits. A longer one would push its own summary right, not be
    // cut.
    names.resize(std::max<std::size_t>(names.size() + 2, 24), ' ');
    text += "  " + names + std::string(option.summary) + "\n";
  }
  text += "\nSee earshot(1) for the setup keys, the events and exit statuses.\n";
  return text;
}

std::string versionLine() {
  // EARSHOT_VERSION has to be a string literal, as the three pieces are joined by standing side by
  // side.
  return "earshot " EARSHOT_VERSION "\n";
}

}  // namespace earshot
