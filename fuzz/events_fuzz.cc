// Fuzzes the event line writer with any keys and values. An event holding invalid UTF-8 must
// give no line; any other must give one compact JSON object that parses back to the same keys
// and values, with no raw control character, every solidus escaped, and no numeric escape but
// those for control characters. Out::send must write that line and one line feed, nothing else.
#include <fuzzer/FuzzedDataProvider.h>
#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/out.h"

namespace {

using earshot::Event;
using earshot::EventValue;

void check(bool condition) {
  if (!condition) std::abort();
}

bool validUtf8(std::string_view s) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  for (std::size_t pos = 0; pos < s.size();) {
    utf8proc_int32_t c;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, s.size() - pos, &c);
    if (n <= 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Walks the line's bytes: outside strings only JSON punctuation and digits, inside them only
// the allowed escapes, and no raw byte below U+0020 anywhere.
void checkBytes(std::string_view line) {
  bool inString = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    check(static_cast<unsigned char>(c) >= 0x20);
    if (!inString) {
      check(std::string_view("{}:,\"-0123456789").find(c) != std::string_view::npos);
      inString = c == '"';
      continue;
    }
    check(c != '/');
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      check(i + 1 < line.size());
      char e = line[++i];
      if (e == 'u') {
        check(i + 4 < line.size());
        int value = 0;
        for (int k = 1; k <= 4; ++k) {
          int digit = hexValue(line[i + k]);
          check(digit >= 0);
          value = value * 16 + digit;
        }
        check(value < 0x20);
        i += 4;
      } else {
        check(std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos);
      }
    }
  }
  check(!inString);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Event event;
  std::size_t entries = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < entries; ++i) {
    std::string key = input.ConsumeRandomLengthString(64);
    if (input.ConsumeBool()) {
      event[key] = input.ConsumeRandomLengthString(256);
    } else {
      event[key] = input.ConsumeIntegral<std::int64_t>();
    }
  }
  // A key drawn twice keeps its last value.
  bool valid = true;
  for (const auto& [key, value] : event) {
    valid = valid && validUtf8(key);
    if (const std::string* s = std::get_if<std::string>(&value)) valid = valid && validUtf8(*s);
  }

  std::optional<std::string> line = earshot::encodeEvent(event);
  check(line.has_value() == valid);

  std::vector<std::string> written;
  earshot::setOutputTarget(
      {.write = [&](std::string_view l) { written.emplace_back(l); }, .exit = nullptr});
  earshot::Out::send(event);
  if (!line) {
    check(written.empty());
    return 0;
  }
  check(written.size() == 1 && written[0] == *line + "\n");

  checkBytes(*line);
  nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
  check(parsed.is_object() && parsed.size() == event.size());
  for (const auto& [key, value] : event) {
    auto found = parsed.find(key);
    check(found != parsed.end());
    if (const std::string* s = std::get_if<std::string>(&value)) {
      check(found->is_string() && found->get_ref<const std::string&>() == *s);
    } else {
      check(found->is_number_integer() &&
            found->get<std::int64_t>() == std::get<std::int64_t>(value));
    }
  }
  return 0;
}
