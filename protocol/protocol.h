// The protocol, typed: the error codes and microphone states as enums, how a run ends, and one
// builder per event, so that each event's type, keys and values are spelled here only (readers
// of events use the key names below). Plain functions and constants; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/out.h"

namespace earshot {

// The codes of "error" events.
enum class ErrorCode { noRecognizer, noMicrophone, microphoneBusy };

// The states of "microphone" events.
enum class MicrophoneState { lost, restored, silent };

// How a run ends: the exit status, and the event sent just before "ended", if any.
struct Ending {
  int status = 0;
  std::optional<Event> closing;
};

namespace protocol {

// The keys that readers of events look up.
inline constexpr const char* kType = "type";
inline constexpr const char* kText = "text";
inline constexpr const char* kAt = "at";
inline constexpr const char* kWords = "words";
inline constexpr const char* kStart = "start";
inline constexpr const char* kEnd = "end";
inline constexpr const char* kCode = "code";
inline constexpr const char* kWhat = "what";
// The type of a final event.
inline constexpr const char* kFinal = "final";

Event listening();
Event partial(const std::string& text);
Event final(const std::string& text, std::int64_t at);
// A final with its details: `words` made by word(), `alternatives` by alternative().
Event final(const std::string& text, std::int64_t at, Records words, Records alternatives);
Record word(const std::string& text, std::int64_t start, std::int64_t end, double confidence);
Record alternative(const std::string& text);
Event microphone(MicrophoneState state);
Event error(ErrorCode code);
// The sound server refused the microphone.
Event microphoneDenied();
Event ended();

// The lines of --list-devices: a source of the sound server, and a capture device of ALSA's.
Event serverDevice(const std::string& name, const std::string& description, bool isDefault,
                   bool isMonitor);
Event alsaDevice(const std::string& name, const std::string& description, bool isDefault);
// A line of --list-models: a model in the hub's cache, its snapshot folder, and whether it is
// the one a run prefers.
Event cachedModel(const std::string& name, const std::string& path, bool isDefault);

// The run is over: status 0, nothing before "ended".
Ending normalEnding();
// A failure: status 1 after the error event.
Ending errorEnding(ErrorCode code);
// The microphone refused: status 2 after the denied event.
Ending deniedEnding();

}  // namespace protocol

// Sends the ending's closing event (if any) and "ended", then ends the process with its status
// (see finish(int, const Event&)).
void finish(const Ending& ending);

}  // namespace earshot
