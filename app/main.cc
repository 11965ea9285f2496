// The program's entry: reads the command line, takes over the stop signals, builds the real
// platform (on the microphone, or on a sound file with --audio) and hands over to the start-up
// sequence.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/device_list.h"
#include "app/file_run.h"
#include "app/microphone_choice.h"
#include "app/model_commands.h"
#include "app/options.h"
#include "app/startup.h"
#include "platform/descriptor_limit.h"
#include "platform/exit_guard.h"
#include "platform/standard_streams.h"
#include "platform/stop_signals.h"
#include "platform/thread.h"
#include "protocol/out.h"
#include "protocol/protocol.h"
#include "protocol/transcript.h"
#include "recognition/engine_loader.h"

namespace {

// What standard error says of a closing event, when a format asked for does not show it.
std::string endsWithLine(const earshot::Event& event) {
  namespace protocol = earshot::protocol;
  for (const char* key : {protocol::kCode, protocol::kWhat}) {
    auto found = event.find(key);
    if (found == event.end()) continue;
    if (const auto* value = std::get_if<std::string>(&found->second)) {
      return "earshot: the run ends with " + std::get<std::string>(event.at(protocol::kType)) +
             " " + *value + "\n";
    }
  }
  return "";
}

// The lines that report no recogniser, made before the model loads: the speech engine exits on
// a fatal error or a failed allocation while it loads, which may leave no memory to make them.
// Where too few descriptors are allowed, standard error says so first: the engine fails for
// want of them without a word.
struct NoRecognizerLines {
  std::string line;
  std::string text;
  std::string why;
};
const NoRecognizerLines& noRecognizerLines() {
  static const auto* lines = [] {
    earshot::Event error = earshot::protocol::error(earshot::ErrorCode::noRecognizer);
    std::string shortage = earshot::descriptorShortage();
    return new NoRecognizerLines{
        earshot::encodeEvent(error).value() + "\n", endsWithLine(error),
        shortage.empty() ? "" : "earshot: the speech model cannot be loaded: " + shortage + "\n"};
  }();
  return *lines;
}

void reportNoRecognizer() {
  std::fputs(noRecognizerLines().why.c_str(), stderr);
  try {
    earshot::finish(earshot::protocol::errorEnding(earshot::ErrorCode::noRecognizer));
  } catch (...) {  // out of memory
    const NoRecognizerLines& lines = noRecognizerLines();
    earshot::finishWithoutMemory(1, lines.line, lines.text);
  }
}

// Loads the recogniser; an exit of the engine's meanwhile is reported as no recogniser.
std::unique_ptr<earshot::Recognizer> makeRecognizer(const earshot::RecognizerRequest& request) {
  noRecognizerLines();
  earshot::ExitGuard engineExit(reportNoRecognizer);
  earshot::LoadedRecognizer loaded = earshot::loadRecognizer(request);
  // Advice is for a person trying earshot out; a host's log gets the events alone.
  if (!loaded.advice.empty() && isatty(2))
    std::fprintf(stderr, "earshot: %s\n", loaded.advice.c_str());
  if (!loaded.languageProblem.empty())
    std::fprintf(stderr, "earshot: setup line: %s\n", loaded.languageProblem.c_str());
  if (!loaded.reason.empty()) {
    std::fprintf(stderr, "earshot: %s\n", loaded.reason.c_str());
  } else if (!loaded.recognizer) {
    std::fputs(noRecognizerLines().why.c_str(), stderr);
  }
  return std::move(loaded.recognizer);
}

// --output srt, vtt or text: the transcript instead of event lines. An error or a refusal,
// which it does not show, is named on standard error.
void writeTranscript(earshot::CommandLine::Output output) {
  using earshot::Transcript;
  using Output = earshot::CommandLine::Output;
  Transcript::Kind kind = output == Output::srt   ? Transcript::Kind::srt
                          : output == Output::vtt ? Transcript::Kind::vtt
                                                  : Transcript::Kind::text;
  auto transcript = std::make_shared<Transcript>(kind);
  earshot::setEventFormat([transcript](const earshot::Event& event) {
    std::fputs(endsWithLine(event).c_str(), stderr);
    return transcript->format(event);
  });
}

// EX_USAGE of sysexits.h: the command was used incorrectly.
constexpr int kUsageStatus = 64;

// Prints what --help, --version or a wrong argument asks for; the exit status, or -1 to run.
int actOnCommandLine(const earshot::CommandLine& line) {
  using Action = earshot::CommandLine::Action;
  switch (line.action) {
    case Action::help:
      std::fputs(earshot::usage().c_str(), stdout);
      return 0;
    case Action::version:
      std::fputs(earshot::versionLine().c_str(), stdout);
      return 0;
    case Action::listDevices:
      return earshot::listDevices();
    case Action::download:
      return earshot::downloadModelCommand(line.model);
    case Action::listModels:
      return earshot::listModelsCommand();
    case Action::misuse:
      std::fprintf(stderr, "earshot: %s\n%s", line.complaint.c_str(), earshot::usage().c_str());
      return kUsageStatus;
    case Action::run:
      break;
  }
  return -1;
}

// Everything after the first steps of main, on a thread with a stack of its own.
int run(int argc, char** argv) {
  using namespace earshot;
  CommandLine line =
      parseCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  int status = actOnCommandLine(line);
  if (status >= 0) return std::fflush(stdout) == 0 ? status : 1;

  // A host that has closed our standard output gets no more lines; the write fails and the
  // event is dropped, and the closed output ends the run like the end of input. A file size
  // limit fails the write too (EFBIG), which ends the run with status 1 as a full disk does.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  startOutput();
  static Platform live{
      .clock = &systemClock(),
      .mainLoop = &mainLoop(),
      .input = &standardInput(),
      .makeQueue = makeSerialQueue,
      .makeMicrophone = chooseMicrophone,
      .makeRecognizer = makeRecognizer,
      .microphoneAllowed = microphoneAllowed,
      .detachThread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
  };
  Platform& platform = line.audio.empty() ? live : fileRunPlatform(live, line.audio, line.fast);
  bool transcript = line.output != CommandLine::Output::json;
  if (transcript) writeTranscript(line.output);
  watchStopSignals([p = &platform](int count) { onStopSignal(*p, count); });
  if (isatty(0)) {
    std::fputs(
        "earshot: type a JSON setup line such as {\"mode\":\"call\"}, or Enter for dictation\n",
        stderr);
  }
  startUp(platform, transcript, line.model);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace earshot;
  openClosedStandardStreams();
  raiseDescriptorLimit();
  setThreadStackSize();
  takeStopSignals();
  // Loading the model and reading a sound file go deeper than a shell's stack limit may let the
  // first thread go: the rest of the run, the main loop with it, is on a thread with a stack of
  // its own, the main thread from here on.
  int status = 0;
  runWithThreadStack([&] { status = run(argc, argv); });
  return status;
}
