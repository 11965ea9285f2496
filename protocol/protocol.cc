/*
 * Builds the maps that become event lines, and pairs each way a run can end with its exit status
 * and closing event. The builders write nothing and keep no state: each returns a fresh value that
 * the caller sends. Only finish, at the end, reaches the output, by handing an Ending's parts to
 * the overloads that take a status.
 */
#include "protocol/protocol.h"

#include <utility>

namespace earshot::protocol {
namespace {

const char* name(ErrorCode code) {
  switch (code) {
    case ErrorCode::noRecognizer:
      return "no_recognizer";
    case ErrorCode::noMicrophone:
      return "no_microphone";
    case ErrorCode::microphoneBusy:
      return "microphone_busy";
  }
  // Reached only by a value that is none of the enumerators. With no default case, a compiler's
  // switch warning can point out a new code that has no text here.
  return "";
}

const char* name(MicrophoneState state) {
  switch (state) {
    case MicrophoneState::lost:
      return "lost";
    case MicrophoneState::restored:
      return "restored";
    case MicrophoneState::silent:
      return "silent";
  }
  return "";
}

constexpr const char* kDevice = "device";
constexpr const char* kName = "name";
constexpr const char* kDescription = "description";
constexpr const char* kDefault = "default";

}  // namespace

Event listening() {
  // The literal is stored as text, not as true: under the C++20 rules a variant does not turn a
  // pointer into a bool.
  return {{kType, "listening"}};
}

Event partial(const std::string& text) {
  return {{kType, "partial"}, {kText, text}};
}

Event final(const std::string& text, std::int64_t at) {
  return {{kType, kFinal}, {kText, text}, {kAt, at}};
}

Event final(const std::string& text, std::int64_t at, Records words, Records alternatives) {
  // Starts from the short form, so both finals share its keys. The two arrays are set even when
  // they are empty.
  Event event = final(text, at);
  event[kWords] = std::move(words);
  event["alternatives"] = std::move(alternatives);
  return event;
}

Record word(const std::string& text, std::int64_t start, std::int64_t end, double confidence) {
  return {{kText, text}, {kStart, start}, {kEnd, end}, {"confidence", confidence}};
}

Record alternative(const std::string& text) {
  return {{kText, text}};
}

Event microphone(MicrophoneState state) {
  return {{kType, "microphone"}, {"state", name(state)}};
}

Event error(ErrorCode code) {
  return {{kType, "error"}, {kCode, name(code)}};
}

Event microphoneDenied() {
  return {{kType, "denied"}, {kWhat, "microphone"}};
}

Event ended() {
  return {{kType, "ended"}};
}

Event serverDevice(const std::string& name, const std::string& description, bool isDefault,
                   bool isMonitor) {
  Event event = {
      {kType, kDevice}, {kName, name}, {kDescription, description}, {kDefault, isDefault}};
  // The key is left out for other sources rather than set to false, so a reader must take its
  // absence as no.
  if (isMonitor) event.emplace("monitor", true);
  return event;
}

Event alsaDevice(const std::string& name, const std::string& description, bool isDefault) {
  // Made in one piece, as ever: the order of the line's keys follows from how the map was made.
  return {{kType, kDevice},
          {kName, name},
          {kDescription, description},
          {kDefault, isDefault},
          {"alsa", true}};
}

Event cachedModel(const std::string& name, const std::string& path, bool isDefault) {
  return {{kType, "model"}, {kName, name}, {"path", path}, {kDefault, isDefault}};
}

Ending normalEnding() {
  return {0, std::nullopt};
}

Ending errorEnding(ErrorCode code) {
  // For example, noMicrophone gives status 1 and an event with type "error" and code
  // "no_microphone".
  return {1, error(code)};
}

Ending deniedEnding() {
  return {2, microphoneDenied()};
}

}  // namespace earshot::protocol

namespace earshot {

void finish(const Ending& ending) {
  if (ending.closing) {
    // One call carries both, so that a finish on another thread cannot come between the closing
    // event and "ended".
    finish(ending.status, *ending.closing);
  } else {
    finish(ending.status);
  }
}

}  // namespace earshot
