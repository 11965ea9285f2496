#include "setup/setup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace earshot {
namespace {

constexpr std::size_t kMaxWords = 200;
constexpr std::size_t kMaxWordLength = 60;
constexpr double kFewestNoSpeechSeconds = 1;
constexpr double kMostNoSpeechSeconds = 600;

constexpr double kFewestUtteranceSeconds = 5;
constexpr double kMostUtteranceSeconds = 300;

constexpr std::array<std::string_view, 7> kKeys = {
    "mode", "words", "device", "events", "details", "noSpeechSeconds", "maxUtteranceSeconds"};

// A value quoted in a problem is cut to this many bytes, so that the sentence stays short.
constexpr std::size_t kMaxQuotedBytes = 40;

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

// Collects the problems of one line; does nothing without a list to add to.
class Problems {
 public:
  explicit Problems(std::vector<std::string>* list) : list_(list) {}

  void add(std::string sentence) {
    if (list_) list_->push_back(std::move(sentence));
  }
  // `"key":value means nothing; instead`.
  void meaningless(std::string_view key, const nlohmann::json& value, std::string_view instead) {
    if (list_) {
      add("\"" + std::string(key) + "\":" + quote(value) + " means nothing; " +
          std::string(instead));
    }
  }

  // `value` as JSON text, cut short when it is long.
  static std::string quote(const nlohmann::json& value) {
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxQuotedBytes) {
      std::size_t cut = kMaxQuotedBytes;
      // Not inside a UTF-8 sequence.
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text = text.substr(0, cut) + "...";
    }
    return text;
  }

 private:
  std::vector<std::string>* const list_;
};

// The member `key` of `object`, or none when it is missing or null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

bool isArrayOfStrings(const nlohmann::json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(),
                                         [](const nlohmann::json& v) { return v.is_string(); });
}

Setup defaultsWith(Mode mode) {
  Setup defaults;
  defaults.mode = mode;
  return defaults;
}

std::string nameOf(Mode mode) {
  return mode == Mode::call ? "call" : "dictation";
}

Mode modeOf(const nlohmann::json& object, Problems& problems, Mode unnamed) {
  const nlohmann::json* mode = member(object, "mode");
  if (!mode) return unnamed;
  if (mode->is_string()) {
    const std::string& name = mode->get_ref<const std::string&>();
    if (text::equivalent(name, "call")) return Mode::call;
    if (text::equivalent(name, "dictation")) return Mode::dictation;
  }
  problems.meaningless("mode", *mode,
                       nameOf(unnamed) + " is used (the modes are \"call\" and \"dictation\")");
  return unnamed;
}

std::vector<std::string> wordsOf(const nlohmann::json& object, Problems& problems) {
  const nlohmann::json* words = member(object, "words");
  if (!words) return {};
  if (!isArrayOfStrings(*words)) {
    problems.meaningless("words", *words, "no words are used (an array of strings is)");
    return {};
  }
  std::vector<std::string> kept;
  std::size_t dropped = 0;
  std::size_t beyond = 0;
  for (const nlohmann::json& word : *words) {
    const std::string& s = word.get_ref<const std::string&>();
    if (s.empty() || text::graphemeCount(s) > kMaxWordLength) {
      ++dropped;
    } else if (kept.size() < kMaxWords) {
      kept.push_back(s);
    } else {
      ++beyond;
    }
  }
  if (dropped > 0) {
    problems.add("\"words\": " + std::to_string(dropped) +
                 " empty or longer than 60 characters, not used");
  }
  if (beyond > 0) {
    problems.add("\"words\": only the first 200 are used, " + std::to_string(beyond) +
                 " more are not");
  }
  return kept;
}

// True when "events" is an array of strings that names the microphone's events. Other names
// are kept for later kinds of events and mean nothing yet; each is a problem.
bool wantsMicrophoneEvents(const nlohmann::json& object, Problems& problems) {
  const nlohmann::json* events = member(object, "events");
  if (!events) return false;
  if (!isArrayOfStrings(*events)) {
    problems.meaningless("events", *events,
                         "no extra events are sent (an array of names such as \"microphone\")");
    return false;
  }
  bool wanted = false;
  for (const nlohmann::json& name : *events) {
    if (name.get_ref<const std::string&>() == "microphone") {
      wanted = true;
    } else {
      problems.add("\"events\": " + Problems::quote(name) +
                   " is not an event name, ignored (the one there is: \"microphone\")");
    }
  }
  return wanted;
}

bool wantsDetails(const nlohmann::json& object, Problems& problems) {
  const nlohmann::json* details = member(object, "details");
  if (!details) return false;
  if (details->is_boolean()) return details->get<bool>();
  problems.meaningless("details", *details, "no details are added (true adds them)");
  return false;
}

double noSpeechSecondsOf(const nlohmann::json& object, Problems& problems) {
  const nlohmann::json* limit = member(object, "noSpeechSeconds");
  if (!limit) return 0;
  double seconds = limit->is_number() ? limit->get<double>() : 0;
  if (!(seconds >= kFewestNoSpeechSeconds && seconds <= kMostNoSpeechSeconds)) {
    problems.meaningless("noSpeechSeconds", *limit, "no limit is set (a number from 1 to 600 is)");
    return 0;
  }
  return seconds;
}

double maxUtteranceSecondsOf(const nlohmann::json& object, Problems& problems) {
  const Setup defaults;
  const nlohmann::json* limit = member(object, "maxUtteranceSeconds");
  if (!limit) return defaults.maxUtteranceSeconds;
  double seconds = limit->is_number() ? limit->get<double>() : 0;
  if (!(seconds >= kFewestUtteranceSeconds && seconds <= kMostUtteranceSeconds)) {
    problems.meaningless("maxUtteranceSeconds", *limit,
                         "utterances end after 30 s (a number from 5 to 300 is)");
    return defaults.maxUtteranceSeconds;
  }
  return seconds;
}

std::string deviceOf(const nlohmann::json& object, Problems& problems) {
  const nlohmann::json* device = member(object, "device");
  if (!device) return {};
  if (device->is_string()) return device->get<std::string>();
  problems.meaningless("device", *device,
                       "the default microphone is used (a name from earshot --list-devices is)");
  return {};
}

// Keys that differ from a known one only in case are not read; each is a problem.
void checkCase(const nlohmann::json& object, Problems& problems) {
  for (const auto& [key, value] : object.items()) {
    for (std::string_view known : kKeys) {
      if (key == known || key.size() != known.size()) continue;
      bool sameLetters = true;
      for (std::size_t i = 0; i < key.size(); ++i) {
        sameLetters = sameLetters && std::tolower(static_cast<unsigned char>(key[i])) ==
                                         std::tolower(static_cast<unsigned char>(known[i]));
      }
      if (sameLetters) {
        problems.add("the key \"" + key + "\" is not read: keys are case-sensitive, \"" +
                     std::string(known) + "\" is one");
      }
    }
  }
}

}  // namespace

Setup parseSetup(const std::string& line, std::vector<std::string>* list, Mode unnamedMode) {
  Problems problems(list);
  const Setup defaults = defaultsWith(unnamedMode);
  try {
    nlohmann::json value;
    if (worthParsing(line)) {
      value = text::isValidUtf8(line)
                  ? nlohmann::json::parse(line, nullptr, false)
                  : nlohmann::json::parse(text::repairUtf8(line), nullptr, false);
    }
    if (!value.is_object()) {
      if (!text::trimWhitespace(line).empty()) {
        problems.add("not a JSON object on one line, so the defaults are used (" +
                     nameOf(unnamedMode) + ", no words)");
      }
      return defaults;
    }
    checkCase(value, problems);
    return Setup{.mode = modeOf(value, problems, unnamedMode),
                 .words = wordsOf(value, problems),
                 .device = deviceOf(value, problems),
                 .microphoneEvents = wantsMicrophoneEvents(value, problems),
                 .details = wantsDetails(value, problems),
                 .noSpeechSeconds = noSpeechSecondsOf(value, problems),
                 .maxUtteranceSeconds = maxUtteranceSecondsOf(value, problems)};
  } catch (...) {
    // Only an allocation failure gets here; a setup line that cannot be read gives defaults.
    return defaults;
  }
}

Setup readSetup(LineReader& input, std::vector<std::string>* problems, Mode unnamedMode) {
  std::optional<std::string> line = input.readLine();
  if (!line) return defaultsWith(unnamedMode);
  return parseSetup(*line, problems, unnamedMode);
}

}  // namespace earshot
