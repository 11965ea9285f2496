// Fuzzes parseSetup with any bytes. Besides not crashing, the result must follow the setup
// rules: at most 200 non-empty words of at most 60 grapheme clusters each, each problem one
// line of valid UTF-8, and, for a line that is valid JSON once invalid UTF-8 is repaired, exactly
// the mode and words the rules give for its object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "setup/setup.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The deepest nesting of arrays and objects in `value`, without recursion.
std::size_t depthOf(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const nlohmann::json& child : *node) pending.push_back({&child, depth + 1});
  }
  return deepest;
}

// What the rules give for a line that parses as JSON.
earshot::Setup expectedFor(const nlohmann::json& value) {
  earshot::Setup setup;
  if (!value.is_object()) return setup;
  auto mode = value.find("mode");
  if (mode != value.end() && *mode == "call") setup.mode = earshot::Mode::call;
  auto words = value.find("words");
  if (words == value.end() || !words->is_array()) return setup;
  for (const nlohmann::json& word : *words) {
    if (!word.is_string()) return setup;
  }
  for (const nlohmann::json& word : *words) {
    const std::string& s = word.get_ref<const std::string&>();
    if (!s.empty() && earshot::text::graphemeCount(s) <= 60 && setup.words.size() < 200) {
      setup.words.push_back(s);
    }
  }
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> problems;
  earshot::Setup setup = earshot::parseSetup(line, &problems);
  for (const std::string& problem : problems) {
    check(earshot::text::isValidUtf8(problem));
    check(problem.find_first_of("\r\n") == std::string::npos);
  }

  check(setup.words.size() <= 200);
  for (const std::string& word : setup.words) {
    check(!word.empty());
    check(earshot::text::isValidUtf8(word));
    check(earshot::text::graphemeCount(word) <= 60);
  }

  // The parser stops at a NUL as if the text ended there; such a line is never valid JSON.
  if (line.find('\0') != std::string::npos) return 0;
  nlohmann::json value = nlohmann::json::parse(earshot::text::repairUtf8(line), nullptr, false);
  if (value.is_discarded() || depthOf(value) > 1000) return 0;
  earshot::Setup expected = expectedFor(value);
  check(setup.mode == expected.mode);
  check(setup.words == expected.words);
  return 0;
}
