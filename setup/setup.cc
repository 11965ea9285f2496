#include "setup/setup.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace earshot {
namespace {

constexpr std::size_t kMaxWords = 200;
constexpr std::size_t kMaxWordLength = 60;
constexpr double kFewestNoSpeechSeconds = 1;
constexpr double kMostNoSpeechSeconds = 600;

// Deeper lines are not read: the parsed tree of a huge nesting would cost tens of bytes per
// level, and no usable setup line comes near this.
constexpr int kMaxDepth = 1000;

// False when the line holds a NUL byte, which is never part of JSON text but which the parser
// would take for the end of its input and so accept trailing garbage after it; or when an array
// or object nests deeper than kMaxDepth.
bool worthParsing(std::string_view line) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\0') return false;
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Mode modeOf(const nlohmann::json& object) {
  auto mode = object.find("mode");
  if (mode != object.end() && mode->is_string() &&
      text::equivalent(mode->get_ref<const std::string&>(), "call")) {
    return Mode::call;
  }
  return Mode::dictation;
}

std::vector<std::string> wordsOf(const nlohmann::json& object) {
  auto words = object.find("words");
  if (words == object.end() || !words->is_array()) return {};
  std::vector<std::string> kept;
  for (const nlohmann::json& word : *words) {
    if (!word.is_string()) return {};
    const std::string& s = word.get_ref<const std::string&>();
    if (s.empty() || text::graphemeCount(s) > kMaxWordLength) continue;
    if (kept.size() < kMaxWords) kept.push_back(s);
  }
  return kept;
}

// True when "events" is an array of strings that names the microphone's events; other names
// are kept for later kinds of events and mean nothing yet.
bool wantsMicrophoneEvents(const nlohmann::json& object) {
  auto events = object.find("events");
  if (events == object.end() || !events->is_array()) return false;
  bool wanted = false;
  for (const nlohmann::json& name : *events) {
    if (!name.is_string()) return false;
    if (name.get_ref<const std::string&>() == "microphone") wanted = true;
  }
  return wanted;
}

bool wantsDetails(const nlohmann::json& object) {
  auto details = object.find("details");
  return details != object.end() && details->is_boolean() && details->get<bool>();
}

double noSpeechSecondsOf(const nlohmann::json& object) {
  auto limit = object.find("noSpeechSeconds");
  if (limit == object.end() || !limit->is_number()) return 0;
  double seconds = limit->get<double>();
  if (!(seconds >= kFewestNoSpeechSeconds && seconds <= kMostNoSpeechSeconds)) return 0;
  return seconds;
}

std::string deviceOf(const nlohmann::json& object) {
  auto device = object.find("device");
  if (device == object.end() || !device->is_string()) return {};
  return device->get<std::string>();
}

}  // namespace

Setup parseSetup(const std::string& line) {
  try {
    if (!worthParsing(line)) return {};
    nlohmann::json value = text::isValidUtf8(line)
                               ? nlohmann::json::parse(line, nullptr, false)
                               : nlohmann::json::parse(text::repairUtf8(line), nullptr, false);
    if (!value.is_object()) return {};
    return Setup{.mode = modeOf(value),
                 .words = wordsOf(value),
                 .device = deviceOf(value),
                 .microphoneEvents = wantsMicrophoneEvents(value),
                 .details = wantsDetails(value),
                 .noSpeechSeconds = noSpeechSecondsOf(value)};
  } catch (...) {
    // Only an allocation failure gets here; a setup line that cannot be read gives defaults.
    return {};
  }
}

Setup readSetup(LineReader& input) {
  std::optional<std::string> line = input.readLine();
  if (!line) return {};
  return parseSetup(*line);
}

}  // namespace earshot
