/*
 * Checks how events become lines of JSON and how those lines leave the process. Single-key events
 * are compared byte for byte; events with several keys are parsed back or matched in either order,
 * since the key order is not fixed. OutTest puts a string and a list of statuses in place of the
 * output and the exit, so finish() returns and can be examined. OutProcessTest forks a child with
 * the real output and exit, and judges it by its pipe and status.
 */
#include "protocol/out.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace earshot {
namespace {

Event textEvent(std::string type, std::string text) {
  return {{"type", std::move(type)}, {"text", std::move(text)}};
}

// Quote, backslash, slash and bytes below 0x20 are escaped, in keys as in values, with the short
// form where JSON has one. Everything else, such as 0x7F, U+2028 or an emoji, goes out as its own
// bytes.
TEST(EncodeEventTest, OneKeyEventsByteExact) {
  struct Case {
    Event event;
    std::string line;
  } cases[] = {
      {{{"type", std::string("ended")}}, R"({"type":"ended"})"},
      {{{"text", std::string("and/or")}}, R"({"text":"and\/or"})"},
      {{{"text", std::string("caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80")}},
       "{\"text\":\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\"}"},
      {{{"text", std::string("say \"hi\"")}}, R"({"text":"say \"hi\""})"},
      {{{"text", std::string("back\\slash")}}, R"({"text":"back\\slash"})"},
      {{{"text", std::string("two\nlines\r\n")}}, R"({"text":"two\nlines\r\n"})"},
      {{{"text", std::string("\t\b\f")}}, R"({"text":"\t\b\f"})"},
      {{{"text", std::string("\x01\x1f")}}, R"({"text":"\u0001\u001f"})"},
      {{{"text", std::string("\0", 1)}}, R"({"text":"\u0000"})"},
      {{{"text", std::string("\x7f \xE2\x80\xA8")}}, "{\"text\":\"\x7f \xE2\x80\xA8\"}"},
      {{{"text", std::string()}}, R"({"text":""})"},
      {{{"a/b", std::string("x")}}, R"({"a\/b":"x"})"},
      {{{"at", std::int64_t{1234}}}, R"({"at":1234})"},
      {{{"at", std::int64_t{0}}}, R"({"at":0})"},
      {{{"at", std::int64_t{-5}}}, R"({"at":-5})"},
      {{{"at", std::numeric_limits<std::int64_t>::max()}}, R"({"at":9223372036854775807})"},
      {{{"at", std::numeric_limits<std::int64_t>::min()}}, R"({"at":-9223372036854775808})"},
      {{{"default", true}}, R"({"default":true})"},
      {{{"monitor", false}}, R"({"monitor":false})"},
      // A string literal stays a string, not a pointer taken for true.
      {{{"type", "device"}}, R"({"type":"device"})"},
      {{}, "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeEvent(c.event), c.line);
}

TEST(EncodeEventTest, EveryControlCharacterIsEscaped) {
  for (int c = 0; c < 0x20; ++c) {
    // The count-and-character constructor keeps the zero byte, which a C string would lose.
    std::optional<std::string> line = encodeEvent({{"text", std::string(1, char(c))}});
    ASSERT_TRUE(line);
    for (char byte : *line) EXPECT_GE(static_cast<unsigned char>(byte), 0x20) << c;
    EXPECT_EQ(nlohmann::json::parse(*line)["text"], std::string(1, char(c)));
  }
}

TEST(EncodeEventTest, SeveralKeysFormOneCompactObject) {
  Event event = {{"type", std::string("final")},
                 {"text", std::string("a \"quoted\", {braced}: line\nbreak")},
                 {"at", std::int64_t{999}}};
  std::optional<std::string> line = encodeEvent(event);
  ASSERT_TRUE(line);
  // A newline ends a line of output, so one inside a text must never appear raw.
  EXPECT_EQ(line->find('\n'), std::string::npos);
  nlohmann::json parsed = nlohmann::json::parse(*line);
  EXPECT_EQ(parsed,
            (nlohmann::json{
                {"type", "final"}, {"text", "a \"quoted\", {braced}: line\nbreak"}, {"at", 999}}));
  EXPECT_TRUE(parsed["at"].is_number_integer());
  // Compact: re-serialising without spaces gives the same length, whatever the key order.
  EXPECT_EQ(parsed.dump().size(), line->size());
}

// In turn: a byte UTF-8 never uses, a three-byte sequence cut after two, an encoded surrogate, and
// a bad byte in a key rather than a value. The event is refused whole, not repaired.
TEST(EncodeEventTest, InvalidUtf8CannotBeEncoded) {
  EXPECT_EQ(encodeEvent(textEvent("partial", "bad \xFF")), std::nullopt);
  EXPECT_EQ(encodeEvent(textEvent("partial", "cut \xE2\x82")), std::nullopt);
  EXPECT_EQ(encodeEvent(textEvent("partial", "surrogate \xED\xA0\x80")), std::nullopt);
  EXPECT_EQ(encodeEvent({{"key\xC0", std::string("x")}}), std::nullopt);
}

TEST(EncodeEventTest, RecordsByteExact) {
  struct Case {
    Records records;
    std::string json;
  } cases[] = {
      {{}, "[]"},
      {{{}}, "[{}]"},
      {{{{"text", std::string("a/b")}}, {{"text", std::string("\n")}}},
       R"([{"text":"a\/b"},{"text":"\n"}])"},
      {{{{"start", std::int64_t{-12}}}}, R"([{"start":-12}])"},
      {{{{"c", 0.0}}, {{"c", 1.0}}, {{"c", 0.5}}, {{"c", -0.25}}},
       R"([{"c":0.000},{"c":1.000},{"c":0.500},{"c":-0.250}])"},
      // Three decimals, rounded; never an exponent, however large or small.
      {{{{"c", 0.123456}}, {{"c", 0.9996}}, {{"c", 1e-7}}, {{"c", 1e20}}},
       R"([{"c":0.123},{"c":1.000},{"c":0.000},{"c":100000000000000000000.000}])"},
  };
  for (const Case& c : cases) {
    // The records are wrapped in a one-key event so that the whole line can be compared. Rounding
    // may carry, as 0.9996 gives 1.000, and 1e-7 gives 0.000.
    EXPECT_EQ(encodeEvent({{"words", c.records}}), R"({"words":)" + c.json + "}") << c.json;
  }
  std::optional<std::string> huge = encodeEvent({{"w", Records{{{"c", -1.7976931348623157e308}}}}});
  ASSERT_TRUE(huge);
  // The largest double has 309 digits before the point. The pattern holds everything but those
  // digits, so the sum is the full length and shows that nothing was cut off.
  EXPECT_EQ(huge->size(), std::string(R"({"w":[{"c":-.000}]})").size() + 309) << *huge;
}

TEST(EncodeEventTest, RecordsWithSeveralFieldsParseBack) {
  Event event = {{"type", std::string("final")},
                 {"words", Records{{{"text", std::string("hello")},
                                    {"start", std::int64_t{1200}},
                                    {"end", std::int64_t{1500}},
                                    {"confidence", 0.87}},
                                   {{"text", std::string("you")},
                                    {"start", std::int64_t{1500}},
                                    {"end", std::int64_t{1710}},
                                    {"confidence", 1.0}}}},
                 {"alternatives", Records{{{"text", std::string("Hello, ewe.")}}}}};
  std::optional<std::string> line = encodeEvent(event);
  ASSERT_TRUE(line);
  nlohmann::json parsed = nlohmann::json::parse(*line);
  // The three decimals are looked for in the line itself, as parsing would hide them: 0.870 and
  // 0.87 give the same number.
  EXPECT_NE(line->find(R"("confidence":0.870)"), std::string::npos) << *line;
  EXPECT_NE(line->find(R"("confidence":1.000)"), std::string::npos) << *line;
  // The first space in the line must be the one inside "Hello, ewe.", so none stands between keys
  // and values.
  EXPECT_EQ(line->find(' '), line->find("ewe") - 1) << "compact: " << *line;
  EXPECT_EQ(parsed["words"][0]["text"], "hello");
  EXPECT_EQ(parsed["words"][1]["end"], 1710);
  EXPECT_TRUE(parsed["words"][1]["end"].is_number_integer());
  EXPECT_DOUBLE_EQ(parsed["words"][0]["confidence"].get<double>(), 0.87);
  EXPECT_EQ(parsed["alternatives"], (nlohmann::json::array({{{"text", "Hello, ewe."}}})));
}

// JSON has no form for NaN or the infinities. One bad field refuses the whole event, even when, as
// in the fourth case, the record before it is fine.
TEST(EncodeEventTest, UnwritableRecordsCannotBeEncoded) {
  const Records bad[] = {
      {{{"c", std::numeric_limits<double>::quiet_NaN()}}},
      {{{"c", std::numeric_limits<double>::infinity()}}},
      {{{"c", -std::numeric_limits<double>::infinity()}}},
      {{{"text", std::string("ok")}}, {{"text", std::string("bad \xFF")}}},
      {{{"key\xC0", std::int64_t{1}}}},
  };
  for (const Records& records : bad) {
    EXPECT_EQ(encodeEvent({{"type", std::string("final")}, {"words", records}}), std::nullopt);
  }
}

// Replaces the output for one test and restores the real one afterwards.
class OutTest : public testing::Test {
 protected:
  void SetUp() override {
    setOutputTarget({[this](std::string_view line) { written_ += line; },
                     [this](int status) { exits_.push_back(status); }});
  }
  // The handlers hold the fixture's address, so they must be replaced before it is destroyed.
  void TearDown() override { setOutputTarget({}); }

  std::string written_;
  // A list rather than one number, so that a second exit would show.
  std::vector<int> exits_;
};

TEST_F(OutTest, SendWritesOneLine) {
  Out::send(textEvent("partial", "one/two"));
  Out::send({{"type", std::string("listening")}});
  EXPECT_TRUE(
      written_ == "{\"type\":\"partial\",\"text\":\"one\\/two\"}\n{\"type\":\"listening\"}\n" ||
      written_ == "{\"text\":\"one\\/two\",\"type\":\"partial\"}\n{\"type\":\"listening\"}\n")
      << written_;
}

TEST_F(OutTest, UnencodableEventLeavesNoTrace) {
  Out::send(textEvent("partial", "\xFF"));
  // Not even an empty line is written for an event that cannot be encoded.
  EXPECT_EQ(written_, "");
}

TEST_F(OutTest, FinishSendsEndedThenExitsWithStatus) {
  Out::send({{"type", std::string("error")}, {"code", std::string("no_microphone")}});
  // Drops the error line, so what is compared next is only what finish() adds.
  written_.clear();
  finish(1);
  EXPECT_EQ(written_, "{\"type\":\"ended\"}\n");
  // Sixteen bytes of JSON and the newline.
  EXPECT_EQ(written_.size(), 17u);
  EXPECT_EQ(exits_, std::vector<int>{1});
}

// Runs `body` in a child process whose standard output is a pipe, with the real output and
// exit; returns what the child wrote and its exit status.
std::pair<std::string, int> runChild(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Descriptor 1 becomes the pipe before the body runs, so whatever the real output writes
    // reaches the parent.
    dup2(fds[1], 1);
    close(fds[1]);
    setOutputTarget({});
    body();
    // The body is expected to end the process itself; 99 shows that it returned instead. Using
    // _exit() keeps the child from going on with the parent's tests or its exit handlers.
    _exit(99);
  }
  // The parent must close its copy of the write end, or read() would never report the end of the
  // output.
  close(fds[1]);
  std::string output;
  char chunk[65536];
  ssize_t n;
  while ((n = read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading to the end: a child with more output than the pipe holds would
  // otherwise block, and both would wait for ever.
  waitpid(pid, &status, 0);
  // A child killed by a signal, such as the alarm used below, gives -1, which matches no expected
  // status.
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(OutProcessTest, FinishWritesEndedAndExitsWithoutWaitingForThreads) {
  auto [output, status] = runChild([] {
    // A thread that never ends, as the stop reader blocked on standard input would be.
    std::thread([] {
      while (true) pause();
    }).detach();
    Out::send({{"type", std::string("denied")}, {"what", std::string("microphone")}});
    // The parked thread is still there, so the child ends only if finish() does not wait for it.
    finish(2);
  });
  EXPECT_TRUE(output == "{\"type\":\"denied\",\"what\":\"microphone\"}\n{\"type\":\"ended\"}\n" ||
              output == "{\"what\":\"microphone\",\"type\":\"denied\"}\n{\"type\":\"ended\"}\n")
      << output;
  EXPECT_EQ(status, 2);
}

TEST(OutProcessTest, AWriteErrorEndsTheProcessAtOnceWithStatusOne) {
  // Standard output on a full device; standard error on the pipe, to read why.
  auto [errors, status] = runChild([] {
    int full = open("/dev/full", O_WRONLY);
    // The order matters: standard error takes over the pipe before standard output is moved to the
    // full device.
    dup2(1, 2);
    dup2(full, 1);
    Out::send({{"type", std::string("listening")}});
    // Never gets here: the first write fails.
    while (true) pause();
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(errors,
            "earshot: cannot write to standard output (No space left on device); the run ends\n");
}

TEST(OutProcessTest, FinishNowEndsTheProcessThoughNobodyReads) {
  auto [output, status] = runChild([] {
    alarm(10);  // a finish that waits for the reader is killed, and the test fails
    int unread[2];
    if (pipe(unread) != 0) _exit(98);
    // The read end stays open in the child, so writes to the full pipe block instead of failing.
    dup2(unread[1], 1);
    // More than the pipe holds: the writer thread blocks on the full pipe.
    for (int i = 0; i < 20; ++i) Out::send({{"text", std::string(10000, 'x')}});
    // The twenty texts alone come to 200,000 bytes, and none of them has to be delivered before
    // the exit.
    finishNow(3);
  });
  // Standard output was moved to the inner pipe, so nothing reaches the one the parent reads.
  EXPECT_EQ(output, "");
  EXPECT_EQ(status, 3);
}

TEST(OutProcessTest, ConcurrentSendsGiveWholeLines) {
  // Lines longer than a pipe's atomic write size, from two threads at once.
  const int kPerThread = 300;
  // Sender and index make each line unique, so a lost, doubled or mixed line can be told.
  auto text = [](char who, int i) { return std::string(20000, who) + std::to_string(i); };
  auto [output, status] = runChild([&] {
    auto sender = [&](char who) {
      for (int i = 0; i < kPerThread; ++i) Out::send({{"text", text(who, i)}});
    };
    std::thread main(sender, 'm'), queue(sender, 'q');
    // Both senders are joined first, because finish() waits for no thread and would cut off lines
    // not yet sent.
    main.join();
    queue.join();
    finish(0);
  });
  EXPECT_EQ(status, 0);

  std::set<std::string> expected;
  for (int i = 0; i < kPerThread; ++i) {
    for (char who : {'m', 'q'}) expected.insert(*encodeEvent({{"text", text(who, i)}}));
  }
  std::istringstream lines(output);
  std::string line, last;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line != R"({"type":"ended"})") {
      // Erasing finds a whole line once; a torn or repeated one erases nothing and fails. The
      // order between the senders is not checked.
      EXPECT_EQ(expected.erase(line), 1u) << line.substr(0, 40);
    }
    last = line;
    ++count;
  }
  EXPECT_TRUE(expected.empty());
  // 2 × 300 texts and the closing event make 601 lines.
  EXPECT_EQ(count, 2 * kPerThread + 1);
  EXPECT_EQ(last, R"({"type":"ended"})");
  // getline() also accepts a last line without its newline, so that is checked separately.
  EXPECT_EQ(output.back(), '\n');
}

}  // namespace
}  // namespace earshot
