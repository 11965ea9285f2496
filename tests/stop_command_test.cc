#include "listener/stop_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes.h"

namespace earshot::testing {
namespace {

using Lines = std::vector<std::string>;

Lines readAll(LineReader& reader) {
  Lines lines;
  while (std::optional<std::string> line = reader.readLine()) lines.push_back(*line);
  return lines;
}

TEST(StopWhileWaitingTest, AStopOrTheEndOfInputWrittenDuringAStuckWaitStops) {
  // The wait writes as a host would while the sound server keeps start-up waiting; the watch
  // takes no line, so the listener's reader still gets every one.
  struct Case {
    std::string name;
    std::string before;
    std::string during;
    bool closeDuring;
    bool stuck;   // the wait lasts past kServerStuckAfter, until the stop; else it ends at once
    bool stops;   // the watch runs the stop during the wait
    Lines lines;  // what the listener's reader then reads
  };
  for (const Case& c : {
           Case{"a stop line", "", "hello\n  stop \r\n", false, true, true, {"hello", "  stop "}},
           Case{"the end of input", "hello\n", "", true, true, true, {"hello"}},
           Case{"a stop cut across the mark", "sto", "p\n", false, true, true, {"stop"}},
           Case{"a stop written with the setup line",
                "stop\n",
                "hello\n",
                false,
                true,
                false,
                {"stop", "hello"}},
           Case{"a stop during a wait that ends before it is stuck",
                "",
                "stop\n",
                false,
                false,
                false,
                {"stop"}},
           Case{"the end of input before the wait", "stop", "", false, true, false, {"stop"}},
       }) {
    FakeInput input;
    input.write(c.before);
    if (c.name == "the end of input before the wait") input.close();
    std::promise<void> stopped;
    std::future<void> stop = stopped.get_future();
    bool stoppedDuringWait = false;
    whileWatchingForStop(
        *input.reader, true,
        [&] {
          if (!c.during.empty()) input.write(c.during);
          if (c.closeDuring) input.close();
          if (c.stuck) {
            // Half a second past being stuck, a watch that saw a stop has run it.
            auto longest = c.stops ? std::chrono::milliseconds(10'000)
                                   : kServerStuckAfter + std::chrono::milliseconds(500);
            stoppedDuringWait = stop.wait_for(longest) == std::future_status::ready;
          }
        },
        [&] { stopped.set_value(); });
    EXPECT_EQ(stoppedDuringWait, c.stops) << c.name;
    if (!c.stops) {
      EXPECT_EQ(stop.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << c.name;
    }
    input.close();
    EXPECT_EQ(readAll(*input.reader), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace earshot::testing
