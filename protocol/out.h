// The event stream: the only writer of standard output. Out::send queues one event as one line
// of compact JSON for the writer thread (see StdoutWriter) and returns at once; finish queues
// "ended", takes no line after it, and exits once it is written, so no line can follow "ended".
// A write error other than a closed reader ends the process at once with status 1. Any thread
// may call any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace earshot {

// An event's value is text, a whole number, true or false, or an array of flat objects (the words
// of a final result) whose fields are text, whole numbers or numbers written with three decimals.
using FieldValue = std::variant<std::string, std::int64_t, double>;
using Record = std::unordered_map<std::string, FieldValue>;
using Records = std::vector<Record>;
using EventValue = std::variant<std::string, std::int64_t, bool, Records>;
using Event = std::unordered_map<std::string, EventValue>;

// The event's JSON text without the line feed, or none when it cannot be serialised
// (a key or text that is not valid UTF-8, or a number that is not finite).
std::optional<std::string> encodeEvent(const Event& event);

class Out {
 public:
  Out() = delete;
  static void send(Event event);
  // A partial result of `utterance`: while it waits unwritten, a newer one of the same utterance
  // takes its place.
  static void sendPartial(std::uint64_t utterance, Event event);
};

// Sends "ended", then ends the process with `status` once the host has taken every line,
// without waiting for other threads. Returns only where a test has replaced the exit. Of two
// concurrent calls, one ends the process and the other never returns.
void finish(int status);

// The same, with `closing` (an "error" or "denied" event) sent just before "ended", so that no
// other finish can come between the two lines.
void finish(int status, const Event& closing);

// For an option that asks for another form than event lines (--output): `format` gives the
// bytes written for each event instead of its line, "ended" included, called under the output
// lock in the order of writing. Set once, before the first event.
using EventFormat = std::function<std::string(const Event& event)>;
void setEventFormat(EventFormat format);

// The same as finish(status), but the process ends within kFinishNowGrace whether or not the
// host reads: what it has not taken by then is lost. If a finish is already waiting for the
// host, its status stands.
inline constexpr std::chrono::milliseconds kFinishNowGrace{500};
void finishNow(int status);

// Returns once every line sent so far has been written to standard output (at once with a
// replaced writer). A file decoded faster than real time waits for it after each piece of
// work, so that a host that reads slowly slows the decoding instead of having partials replaced.
void waitUntilWritten();

// Ends a run that has no memory left even to report it: writes `errorLine` (a whole event line
// of an error, encoded as send() would) and "ended" straight to standard output, or with a
// format asked for, `errorText` on standard error; allocates nothing, then exits with `status`.
// For the failures that come before any other line is written.
[[noreturn]] void finishWithoutMemory(int status, std::string_view errorLine,
                                      std::string_view errorText);

// Starts the writer of standard output, once, early in main: a run that ends for want of
// memory must not need a thread, or much memory, to write its last lines.
void startOutput();

// Where lines go and how the process exits: file descriptor 1 and _exit unless replaced.
// Tests replace them before sending; an empty member keeps the real one. A replaced `write`
// receives each whole line with its line feed, under the output lock, on the sender's thread.
struct OutputTarget {
  std::function<void(std::string_view line)> write;
  std::function<void(int status)> exit;
};
void setOutputTarget(OutputTarget target);

}  // namespace earshot
