#include "setup/setup.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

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

constexpr std::array<std::string_view, 9> kKeys = {
    "mode",  "words",   "device", "events", "details", "noSpeechSeconds", "maxUtteranceSeconds",
    "model", "language"};

// Unknown keys named in a problem; the rest are counted.
constexpr std::size_t kMostUnknownKeysNamed = 5;

// A value quoted in a problem is cut to this many bytes, so that the sentence stays short.
constexpr std::size_t kMaxQuotedBytes = 40;

// Deeper lines are not read: the parsed tree of a huge nesting would cost tens of bytes per
// level, and no usable setup line comes near this.
constexpr int kMaxDepth = 1000;

// The index just past the end of the JSON string that begins with the quote at `open`, after
// its closing quote; the size of `text` when the string is not closed.
std::size_t pastString(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

// False when the line holds a NUL byte, which is never part of JSON text but which the parser
// would take for the end of its input and so accept trailing garbage after it; or when an array
// or object nests deeper than kMaxDepth.
bool worthParsing(std::string_view line) {
  if (line.find('\0') != line.npos) return false;
  int depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      i = pastString(line, i) - 1;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// `text` without the JSON whitespace around it.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\r\n";
  std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == text.npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// The members of the text of one JSON object, each as its text (key, colon and value); none
// when the text is not one object. Strings and nesting are followed; whether each member is
// well-formed is left to the parser.
std::optional<std::vector<std::string_view>> membersOf(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || text.front() != '{') return std::nullopt;
  std::vector<std::string_view> members;
  int depth = 0;
  std::size_t begin = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      i = pastString(text, i) - 1;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}' || (c == ',' && depth == 1)) {
      if (depth == 1) {
        std::string_view member = trimmed(text.substr(begin, i - begin));
        // Empty only in "{}": not before a comma or after one.
        if (member.empty() && (c == ',' || !members.empty())) return std::nullopt;
        if (!member.empty()) members.push_back(member);
        begin = i + 1;
      }
      if (c != ',' && --depth == 0) {
        if (i + 1 != text.size()) return std::nullopt;
        return members;
      }
    }
  }
  return std::nullopt;
}

// `member` with each surrogate escape (\uD800 to \uDFFF, paired or not) written as a space,
// so that the parser can say whether anything else in it is wrong.
std::string withSurrogatesAsSpaces(std::string_view member) {
  std::string out;
  for (std::size_t i = 0; i < member.size(); ++i) {
    if (member[i] != '\\' || i + 1 == member.size()) {
      out += member[i];
      continue;
    }
    std::string_view escape = member.substr(i, 6);
    bool surrogate = escape.size() == 6 && escape[1] == 'u' && (escape[2] | 0x20) == 'd' &&
                     std::string_view("89abcdef").find(escape[3] | 0x20) != escape.npos;
    out += surrogate ? "\\u0020" : escape.substr(0, 2);
    i += surrogate ? 5 : 1;
  }
  return out;
}

// Whether the parser reads `object`, or refuses it only for a number out of range.
bool readableButForNumbers(const std::string& object) {
  try {
    [[maybe_unused]] nlohmann::json parsed = nlohmann::json::parse(object);
  } catch (const nlohmann::json::parse_error&) {
    return false;
  } catch (const nlohmann::json::out_of_range&) {
  }
  return true;
}

// Why the parser refuses one member for what it holds: a lone surrogate escape (half of a
// UTF-16 pair, no character) or a number out of range; empty when it takes the member, or
// refuses it for another reason too.
std::string whyUnreadable(std::string_view member) {
  try {
    [[maybe_unused]] nlohmann::json parsed = nlohmann::json::parse("{" + std::string(member) + "}");
  } catch (const nlohmann::json::parse_error& error) {
    // The parser's own words come first; what it last read, from the line, after them.
    std::string_view what = error.what();
    what = what.substr(0, what.find("; last read: "));
    if (what.find("invalid string: surrogate") != std::string_view::npos &&
        readableButForNumbers("{" + withSurrogatesAsSpaces(member) + "}")) {
      return "it holds a lone surrogate, half of a UTF-16 pair, which is no character";
    }
  } catch (const nlohmann::json::out_of_range& error) {
    // "number overflow parsing '1e400'"
    std::string_view what = error.what();
    std::size_t quote = what.find('\'');
    if (quote != what.npos && what.back() == '\'') {
      return "the number " + std::string(what.substr(quote + 1, what.size() - quote - 2)) +
             " is out of range";
    }
  }
  return "";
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

// The key of a member's text, quoted for a problem: as the parser reads it, or else as it is
// written (a lone surrogate in the key itself).
std::string quotedKeyOf(std::string_view member) {
  std::string_view written = member.substr(0, pastString(member, 0));
  nlohmann::json key = nlohmann::json::parse(written, nullptr, false);
  std::string_view inside = written.substr(1, written.size() > 1 ? written.size() - 2 : 0);
  return Problems::quote(key.is_string() ? key : nlohmann::json(std::string(inside)));
}

// Parses the line as JSON. One that the parser refuses only for what some members hold (a lone
// surrogate, a number out of range) is parsed without them, each named in `problems`.
nlohmann::json parseLine(const std::string& line, Problems& problems) {
  nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_discarded()) return value;
  std::optional<std::vector<std::string_view>> members = membersOf(line);
  if (!members) return value;
  std::string kept;
  std::vector<std::string> refused;
  for (std::string_view member : *members) {
    if (std::string why = whyUnreadable(member); !why.empty()) {
      refused.push_back("the key " + quotedKeyOf(member) + " is not read: " + why);
    } else {
      kept += (kept.empty() ? "" : ",") + std::string(member);
    }
  }
  if (refused.empty()) return value;
  value = nlohmann::json::parse("{" + kept + "}", nullptr, false);
  if (value.is_object()) {
    for (std::string& problem : refused) problems.add(std::move(problem));
  }
  return value;
}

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

std::string modelOf(const nlohmann::json& object, Problems& problems) {
  const nlohmann::json* model = member(object, "model");
  if (!model) return {};
  if (model->is_string() && !model->get_ref<const std::string&>().empty())
    return model->get<std::string>();
  problems.meaningless("model", *model,
                       "the default model is used (a model on the hub such as "
                       "\"openai/whisper-base.en\", a folder, or \"pocketsphinx\" is)");
  return {};
}

// An ISO 639-1 code is two lower-case letters; whether the model knows it is the engine loader's
// to say.
std::string languageOf(const nlohmann::json& object, Problems& problems) {
  const Setup defaults;
  const nlohmann::json* language = member(object, "language");
  if (!language) return defaults.language;
  if (language->is_string()) {
    const std::string& code = language->get_ref<const std::string&>();
    auto isLetter = [](char c) { return c >= 'a' && c <= 'z'; };
    if (code == "auto" || (code.size() == 2 && isLetter(code[0]) && isLetter(code[1]))) return code;
  }
  problems.meaningless("language", *language,
                       "English (\"en\") is used (an ISO 639-1 code such as \"fr\", or \"auto\", "
                       "is)");
  return defaults.language;
}

// Keys that differ from a known one only in case are not read; each is a problem. Other unknown
// keys are ignored, all named in one problem.
void checkKeys(const nlohmann::json& object, Problems& problems) {
  std::string unknown;
  std::size_t unknownCount = 0;
  for (const auto& [key, value] : object.items()) {
    bool isKnown = false;
    for (std::string_view known : kKeys) {
      isKnown = isKnown || key == known;
      if (key == known || key.size() != known.size()) continue;
      bool sameLetters = true;
      for (std::size_t i = 0; i < key.size(); ++i) {
        sameLetters = sameLetters && std::tolower(static_cast<unsigned char>(key[i])) ==
                                         std::tolower(static_cast<unsigned char>(known[i]));
      }
      if (sameLetters) {
        isKnown = true;
        problems.add("the key \"" + key + "\" is not read: keys are case-sensitive, \"" +
                     std::string(known) + "\" is one");
      }
    }
    if (isKnown) continue;
    if (++unknownCount <= kMostUnknownKeysNamed) {
      unknown += (unknown.empty() ? "" : ", ") + Problems::quote(key);
    }
  }
  if (unknownCount == 0) return;
  if (unknownCount > kMostUnknownKeysNamed) {
    unknown += " and " + std::to_string(unknownCount - kMostUnknownKeysNamed) + " more";
  }
  std::string known;
  for (std::string_view key : kKeys) known += (known.empty() ? "" : ", ") + std::string(key);
  problems.add((unknownCount == 1 ? "the key " + unknown + " is not one earshot reads"
                                  : "the keys " + unknown + " are not ones earshot reads") +
               ", ignored (those are " + known + ")");
}

}  // namespace

Setup parseSetup(const std::string& line, std::vector<std::string>* list, Mode unnamedMode) {
  Problems problems(list);
  const Setup defaults = defaultsWith(unnamedMode);
  try {
    nlohmann::json value;
    if (worthParsing(line)) {
      value = parseLine(text::isValidUtf8(line) ? line : text::repairUtf8(line), problems);
    }
    if (!value.is_object()) {
      if (!text::trimWhitespace(line).empty()) {
        problems.add("not a JSON object on one line, so the defaults are used (" +
                     nameOf(unnamedMode) + ", no words)");
      }
      return defaults;
    }
    checkKeys(value, problems);
    return Setup{.mode = modeOf(value, problems, unnamedMode),
                 .words = wordsOf(value, problems),
                 .device = deviceOf(value, problems),
                 .microphoneEvents = wantsMicrophoneEvents(value, problems),
                 .details = wantsDetails(value, problems),
                 .noSpeechSeconds = noSpeechSecondsOf(value, problems),
                 .maxUtteranceSeconds = maxUtteranceSecondsOf(value, problems),
                 .model = modelOf(value, problems),
                 .language = languageOf(value, problems)};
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
