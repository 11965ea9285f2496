#include "protocol/out.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "protocol/protocol.h"
#include "protocol/stdout_writer.h"

namespace earshot {
namespace {

// Appends `s` as a JSON string; false when it is not valid UTF-8.
bool appendString(std::string& out, std::string_view s) {
  if (!text::isValidUtf8(s)) return false;
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return true;
}

void appendInteger(std::string& out, std::int64_t value) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// Fixed notation, three decimals: never an exponent, which some JSON readers refuse. False
// for infinities and NaN, which JSON cannot hold.
bool appendDecimal(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // The largest double has 309 digits before the point.
  char digits[320];
  auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 3);
  if (result.ec != std::errc()) return false;
  out.append(digits, result.ptr);
  return true;
}

bool appendValue(std::string& out, const std::string& text) {
  return appendString(out, text);
}

bool appendValue(std::string& out, std::int64_t number) {
  appendInteger(out, number);
  return true;
}

bool appendValue(std::string& out, bool truth) {
  out += truth ? "true" : "false";
  return true;
}

bool appendValue(std::string& out, double number) {
  return appendDecimal(out, number);
}

bool appendValue(std::string& out, const Records& records);

// Appends whichever value the variant holds; false when it cannot be written.
template <typename... Kinds>
bool appendValue(std::string& out, const std::variant<Kinds...>& value) {
  return std::visit([&out](const auto& held) { return appendValue(out, held); }, value);
}

// Appends `{"key":value,...}`; false when a key or a value cannot be written.
template <typename Map>
bool appendObject(std::string& out, const Map& object) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (!first) out += ',';
    first = false;
    if (!appendString(out, key)) return false;
    out += ':';
    if (!appendValue(out, value)) return false;
  }
  out += '}';
  return true;
}

bool appendValue(std::string& out, const Records& records) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    if (!appendObject(out, records[i])) return false;
  }
  out += ']';
  return true;
}

std::atomic<std::shared_ptr<const OutputTarget>>& target() {
  static auto* current = new std::atomic<std::shared_ptr<const OutputTarget>>();
  return *current;
}

// The output lock: held while one line is formatted and written (a replaced writer) or queued
// (the writer thread), so that lines are formatted in the order they are written; never
// destroyed.
std::mutex& outputLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

EventFormat& eventFormat() {
  static auto* format = new EventFormat;
  return *format;
}

// The line of "ended", for a run that has no memory left to encode it.
const std::string& endedLine() {
  static const auto* line = new std::string(encodeEvent(protocol::ended()).value() + "\n");
  return *line;
}

}  // namespace

std::optional<std::string> encodeEvent(const Event& event) {
  std::string out;
  if (!appendObject(out, event)) return std::nullopt;
  return out;
}

namespace {

// The event as one line with its line feed, or none when it cannot be encoded.
std::optional<std::string> lineOf(const Event& event) {
  std::optional<std::string> line = encodeEvent(event);
  if (line) line->push_back('\n');
  return line;
}

// What is written for the event: its line, or what the format asked for gives (nothing when
// that is empty). The caller holds the output lock.
std::optional<std::string> bytesOf(const Event& event) {
  const EventFormat& format = eventFormat();
  if (!format) return lineOf(event);
  std::string bytes = format(event);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

void exitWith(const OutputTarget* replaced, int status) {
  if (replaced && replaced->exit) {
    replaced->exit(status);
  } else {
    _exit(status);
  }
}

// Writes `closing` (if any) and "ended", then exits. A replaced writer gets them under the
// output lock, which is held through the exit: a finish that comes second, or a send from
// another thread, waits for the lock until the process is gone. Otherwise the writer thread
// takes them, and the exit waits for it (until `deadline`, if one is given).
void finishWith(const Event* closing, int status,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::shared_ptr<const OutputTarget> replaced = target().load();
  std::unique_lock lock(outputLock());
  std::vector<std::string> last;
  if (closing) {
    if (std::optional<std::string> bytes = bytesOf(*closing)) last.push_back(std::move(*bytes));
  }
  if (std::optional<std::string> bytes = bytesOf(protocol::ended()))
    last.push_back(std::move(*bytes));
  if (replaced && replaced->write) {
    for (const std::string& bytes : last) replaced->write(bytes);
    exitWith(replaced.get(), status);
    return;
  }
  lock.unlock();
  exitWith(replaced.get(), StdoutWriter::instance().close(std::move(last), status, deadline));
}

// Sends the event to the replaced writer or queues it for the writer thread; a partial result
// carries its utterance, unless a format asked for replaces the lines.
void sendEvent(const Event& event, std::optional<std::uint64_t> partialOf) {
  std::shared_ptr<const OutputTarget> replaced = target().load();
  std::lock_guard lock(outputLock());
  std::optional<std::string> bytes = bytesOf(event);
  if (!bytes) return;
  if (replaced && replaced->write) {
    replaced->write(*bytes);
  } else if (partialOf && !eventFormat()) {
    StdoutWriter::instance().sendPartial(*partialOf, std::move(*bytes));
  } else {
    StdoutWriter::instance().send(std::move(*bytes));
  }
}

}  // namespace

void Out::send(Event event) {
  sendEvent(event, std::nullopt);
}

void Out::sendPartial(std::uint64_t utterance, Event event) {
  sendEvent(event, utterance);
}

void finishWithoutMemory(int status, std::string_view errorLine, std::string_view errorText) {
  auto writeAll = [](int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  if (eventFormat()) {
    writeAll(2, errorText);
  } else {
    writeAll(1, errorLine);
    writeAll(1, endedLine());
  }
  _exit(status);
}

void startOutput() {
  // What finish needs, made now: made on first use, it would take memory that a run ending for
  // want of it has not got.
  target();
  outputLock();
  eventFormat();
  endedLine();
  StdoutWriter::instance();
}

void waitUntilWritten() {
  std::shared_ptr<const OutputTarget> replaced = target().load();
  if (!(replaced && replaced->write)) StdoutWriter::instance().waitUntilWritten();
}

void finish(int status) {
  finishWith(nullptr, status, std::nullopt);
}

void finish(int status, const Event& closing) {
  finishWith(&closing, status, std::nullopt);
}

void finishNow(int status) {
  finishWith(nullptr, status, std::chrono::steady_clock::now() + kFinishNowGrace);
}

void setEventFormat(EventFormat format) {
  eventFormat() = std::move(format);
}

void setOutputTarget(OutputTarget replacement) {
  target().store(std::make_shared<const OutputTarget>(std::move(replacement)));
}

}  // namespace earshot
