#include "base/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace earshot {
namespace {

using Lines = std::vector<std::string>;

// A pipe whose read end a LineReader reads, fed by a thread of its own so that inputs larger
// than the pipe's buffer arrive in pieces, as from a real host.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    closeWriteEnd();
    if (writer_.joinable()) writer_.join();
    close(read_);
  }

  int readEnd() const { return read_; }

  // Writes `bytes` in the background, then closes the write end if `thenEnd`.
  void write(std::string bytes, bool thenEnd = false) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, bytes = std::move(bytes), thenEnd] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(write_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (thenEnd) {
        close(write_);
        write_ = -1;
      }
    });
  }

  void closeWriteEnd() {
    if (writer_.joinable()) writer_.join();
    if (write_ >= 0) close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1, write_ = -1;
  std::thread writer_;
};

Lines readAll(LineReader& reader) {
  Lines lines;
  while (std::optional<std::string> line = reader.readLine()) lines.push_back(*line);
  return lines;
}

Lines linesOf(const std::string& input) {
  Pipe pipe;
  pipe.write(input, true);
  LineReader reader(pipe.readEnd());
  return readAll(reader);
}

TEST(LineReaderTest, SplitsLines) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"one\n", {"one"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"last without newline", {"last without newline"}},
      {"one\nlast", {"one", "last"}},
      {"\n\n", {"", ""}},
      {"\r\n", {""}},
      {"a\rb\n", {"a\rb"}},  // only a CR right before the LF goes
      {"a\r\r\n", {"a\r"}},
      {"end\r", {"end\r"}},  // no LF: nothing is removed
      {"caf\xC3\xA9\n", {"caf\xC3\xA9"}},
      {"bad \xFF\xC3 utf8\n", {"bad " + kR + kR + " utf8"}},
      {"split \xE2\x82\n\xAC\n", {"split " + kR, kR}},  // a sequence never spans lines
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
  };
  for (const Case& c : cases) EXPECT_EQ(linesOf(c.input), c.lines) << c.input;
}

TEST(LineReaderTest, KeepsBytesAfterALineForTheNextRead) {
  // The host writes several lines at once; the setup reader takes the first and the stop
  // reader, later and possibly on another thread, gets the rest from the same reader.
  Pipe pipe;
  pipe.write("{\"mode\":\"call\"}\nhello\nstop\n");
  LineReader reader(pipe.readEnd());
  EXPECT_EQ(reader.readLine(), "{\"mode\":\"call\"}");
  std::optional<std::string> second, third;
  std::thread([&] {
    second = reader.readLine();
    third = reader.readLine();
  }).join();
  EXPECT_EQ(second, "hello");
  EXPECT_EQ(third, "stop");
  pipe.closeWriteEnd();
  EXPECT_EQ(reader.readLine(), std::nullopt);
  EXPECT_EQ(reader.readLine(), std::nullopt);
}

TEST(LineReaderTest, LinesLongerThanChunksAndPipeBuffers) {
  std::string big(300000, 'x');
  EXPECT_EQ(linesOf(big + "\r\n" + big), (Lines{big, big}));
}

TEST(LineReaderTest, CapsAVeryLongLineAndGoesOnAfterIt) {
  const std::size_t cap = LineReader::kMaxLineBytes;
  struct Case {
    std::string name, input;
    Lines lines;
  } cases[] = {
      {"exactly the cap", std::string(cap, 'a') + "\r\nnext\n", {std::string(cap, 'a'), "next"}},
      {"one over", std::string(cap, 'a') + "b\nnext\n", {std::string(cap, 'a'), "next"}},
      {"megabytes",
       std::string(cap, 'a') + std::string(5 * cap, 'b') + "\nnext",
       {std::string(cap, 'a'), "next"}},
      {"no newline at all", std::string(3 * cap, 'c'), {std::string(cap, 'c')}},
  };
  for (const Case& c : cases) EXPECT_EQ(linesOf(c.input), c.lines) << c.name;
}

// No host writes a line that long; a source of endless bytes is read no further.
TEST(LineReaderTest, EndlessBytesEndTheInput) {
  int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  LineReader reader(zero);
  EXPECT_EQ(reader.readLine(), std::string(LineReader::kMaxLineBytes, '\0'));
  EXPECT_EQ(reader.readLine(), std::nullopt);
  close(zero);
}

TEST(LineReaderTest, ReadErrorIsEndOfInput) {
  int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  LineReader reader(directory);  // read() fails with EISDIR
  EXPECT_EQ(reader.readLine(), std::nullopt);
  EXPECT_EQ(reader.readLine(), std::nullopt);
  close(directory);

  LineReader closed(-1);  // EBADF
  EXPECT_EQ(closed.readLine(), std::nullopt);
}

TEST(LineReaderTest, InterruptedReadIsRetried) {
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);  // no SA_RESTART: a blocked read() fails with EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  LineReader reader(pipe.readEnd());
  std::optional<std::string> line;
  std::atomic<bool> done = false;
  std::thread thread([&] {
    line = reader.readLine();
    done = true;
  });
  for (int i = 0; i < 5 && !done; ++i) {
    pthread_kill(thread.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pipe.write("after the signal\n");
  thread.join();
  EXPECT_EQ(line, "after the signal");
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(LineReaderTest, InputEndsWhenTheWatchedOutputHangsUp) {
  Pipe input;
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  LineReader reader(input.readEnd(), output[1]);
  input.write("first\n");
  EXPECT_EQ(reader.readLine(), "first");

  // The host closes its end of our output while our input stays open and silent.
  std::thread host([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(output[0]);
  });
  EXPECT_EQ(reader.readLine(), std::nullopt);
  host.join();
  close(output[1]);
}

TEST(LineReaderTest, AWatchedOutputThatStaysOpenChangesNothing) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  Pipe input;
  input.write("a\r\nb", true);
  LineReader reader(input.readEnd(), output[1]);
  EXPECT_EQ(readAll(reader), (Lines{"a", "b"}));
  close(output[0]);
  close(output[1]);

  Pipe unwatched;
  unwatched.write("c\n", true);
  LineReader invalid(unwatched.readEnd(), 1000);  // not an open descriptor: nothing to watch
  EXPECT_EQ(readAll(invalid), Lines{"c"});
}

TEST(LineReaderTest, EndReleasesAWaitingReaderAndEndsLaterReads) {
  Pipe input;
  LineReader reader(input.readEnd());
  input.write("buffered\nwith it\n");
  EXPECT_EQ(reader.readLine(), "buffered");

  reader.end();
  // A line already read in stays readable; after it the input has ended, though the pipe is
  // open and more bytes arrive.
  EXPECT_EQ(reader.readLine(), "with it");
  input.write("late\n");
  EXPECT_EQ(reader.readLine(), std::nullopt);
  EXPECT_EQ(reader.readLine(), std::nullopt);

  // A reader blocked on a silent input is released from another thread.
  Pipe silent;
  LineReader waiting(silent.readEnd());
  std::thread signalled([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiting.end();
  });
  EXPECT_EQ(waiting.readLine(), std::nullopt);
  signalled.join();
}

// After the end of input, waitForEnd still waits: for end(), or for the watched output to
// hang up.
TEST(LineReaderTest, WaitForEndOutlastsTheEndOfInput) {
  for (bool byHangUp : {false, true}) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    Pipe input;
    input.write("last\n", true);
    LineReader reader(input.readEnd(), output[1]);
    EXPECT_EQ(readAll(reader), Lines{"last"});
    std::atomic<bool> released = false;
    std::thread waiter([&] {
      reader.waitForEnd();
      released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released) << byHangUp;
    if (byHangUp) {
      close(output[0]);
    } else {
      reader.end();
    }
    waiter.join();
    EXPECT_TRUE(released);
    if (!byHangUp) close(output[0]);
    close(output[1]);
  }
}

}  // namespace
}  // namespace earshot
