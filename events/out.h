// The event stream: the only writer of standard output. Out::send writes one event as one line
// of compact JSON with one unbuffered write under the output lock; finish sends "ended" and
// exits while it still holds that lock, so no line can follow "ended". Any thread may call
// either.
#pragma once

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
};

// Sends "ended", then ends the process with `status` without waiting for other threads.
// Returns only where a test has replaced the exit. Of two concurrent calls, one ends the
// process and the other never returns.
void finish(int status);

// The same, with `closing` (an "error" or "denied" event) sent just before "ended", so that no
// other finish can come between the two lines.
void finish(int status, const Event& closing);

// For an option that asks for another form than event lines (--output): `format` gives the
// bytes written for each event instead of its line, "ended" included, called under the output
// lock in the order of writing. Set once, before the first event.
using EventFormat = std::function<std::string(const Event& event)>;
void setEventFormat(EventFormat format);

// Where lines go and how the process exits: file descriptor 1 and _exit unless replaced.
// Tests replace them before sending; an empty member keeps the real one. `write` receives
// each whole line with its line feed, under the output lock.
struct OutputTarget {
  std::function<void(std::string_view line)> write;
  std::function<void(int status)> exit;
};
void setOutputTarget(OutputTarget target);

}  // namespace earshot
