// Fuzzes the event line writer with any keys and values, arrays of flat objects among them. An
// event holding invalid UTF-8 or a number that is not finite must give no line; any other must give
// one compact JSON object that parses back to the same keys and values, with no raw control
// character, every solidus escaped, and no numeric escape but those for control characters; numbers
// of objects come with three decimals. Out::send must write that line and one line feed, nothing
// else.
#include <fuzzer/FuzzedDataProvider.h>
#include <utf8proc.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/out.h"

namespace {

using earshot::Event;
using earshot::EventValue;
using earshot::FieldValue;
using earshot::Record;
using earshot::Records;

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
      check(std::string_view("{}[]:,.\"-0123456789").find(c) != std::string_view::npos);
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

Records consumeRecords(FuzzedDataProvider& input) {
  Records records(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (Record& record : records) {
    std::size_t fields = input.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < fields; ++i) {
      std::string key = input.ConsumeRandomLengthString(16);
      switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0:
          record[key] = input.ConsumeRandomLengthString(64);
          break;
        case 1:
          record[key] = input.ConsumeIntegral<std::int64_t>();
          break;
        default:
          record[key] = input.ConsumeFloatingPoint<double>();
      }
    }
  }
  return records;
}

bool writable(const FieldValue& value) {
  if (const std::string* s = std::get_if<std::string>(&value)) return validUtf8(*s);
  if (const double* d = std::get_if<double>(&value)) return std::isfinite(*d);
  return true;
}

bool writable(const Records& records) {
  for (const Record& record : records) {
    for (const auto& [key, value] : record) {
      if (!validUtf8(key) || !writable(value)) return false;
    }
  }
  return true;
}

// The parsed field holds the value: text and whole numbers exactly, others to three decimals.
void checkField(const nlohmann::json& parsed, const FieldValue& value) {
  if (const std::string* s = std::get_if<std::string>(&value)) {
    check(parsed.is_string() && parsed.get_ref<const std::string&>() == *s);
  } else if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) {
    check(parsed.is_number_integer() && parsed.get<std::int64_t>() == *n);
  } else {
    double d = std::get<double>(value);
    check(parsed.is_number_float());
    check(std::fabs(parsed.get<double>() - d) <= 0.0005 + std::fabs(d) * 1e-15);
  }
}

void checkRecords(const nlohmann::json& parsed, const Records& records) {
  check(parsed.is_array() && parsed.size() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    check(parsed[i].is_object() && parsed[i].size() == records[i].size());
    for (const auto& [key, value] : records[i]) {
      auto found = parsed[i].find(key);
      check(found != parsed[i].end());
      checkField(*found, value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Event event;
  std::size_t entries = input.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < entries; ++i) {
    std::string key = input.ConsumeRandomLengthString(64);
    switch (input.ConsumeIntegralInRange(0, 2)) {
      case 0:
        event[key] = input.ConsumeRandomLengthString(256);
        break;
      case 1:
        event[key] = input.ConsumeIntegral<std::int64_t>();
        break;
      default:
        event[key] = consumeRecords(input);
    }
  }
  // A key drawn twice keeps its last value.
  bool valid = true;
  for (const auto& [key, value] : event) {
    valid = valid && validUtf8(key);
    if (const std::string* s = std::get_if<std::string>(&value)) valid = valid && validUtf8(*s);
    if (const Records* r = std::get_if<Records>(&value)) valid = valid && writable(*r);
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
    } else if (const Records* r = std::get_if<Records>(&value)) {
      checkRecords(*found, *r);
    } else {
      check(found->is_number_integer() &&
            found->get<std::int64_t>() == std::get<std::int64_t>(value));
    }
  }
  return 0;
}
