// The command line: the table of options, what each does, and the usage text made from it.
// parseCommandLine only reads its arguments; main acts on the result before anything starts.
#pragma once

#include <span>
#include <string>

namespace earshot {

struct CommandLine {
  enum class Action { run, help, version, listDevices, download, listModels, misuse };
  // The first of --help, --version, --list-devices, --download and --list-models given
  // decides; any misuse overrides them.
  Action action = Action::run;
  // For misuse: one line saying what was wrong, without the program name or line feed.
  std::string complaint;
  // --audio: the sound file heard instead of the microphone; empty for the microphone.
  std::string audio;
  // --fast: the file decoded as fast as the machine allows, on the audio's own clock.
  bool fast = false;
  // --output: with --audio, the finals as subtitles or plain text instead of event lines.
  enum class Output { json, srt, vtt, text };
  Output output = Output::json;
  bool outputGiven = false;
  // --model, or --download's: the model named (ORG/NAME on the hub, a folder, or
  // "pocketsphinx"); empty for the default one.
  std::string model;
};

// Parses the arguments after the program name.
CommandLine parseCommandLine(std::span<const char* const> args);

// The short usage, several lines each ending in a line feed.
std::string usage();

// "earshot X.Y.Z" and a line feed: the version of the project.
std::string versionLine();

}  // namespace earshot
