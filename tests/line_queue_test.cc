/*
 * Checks in what order a LineQueue gives back its lines and which partials it merges, by playing
 * short scripts against it. A script is a vector of steps; written() runs it on a fresh queue,
 * collects what the pops return, then drains the rest, and the test compares the result with the
 * expected lines. No state passes from one script to the next.
 */
#include "protocol/line_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace earshot {
namespace {

// One step on the queue: a line, a partial of an utterance, or a pop that writes the oldest.
struct Step {
  enum Kind { line, partial, pop } kind;
  std::string text = "";
  // Read only for partial steps; the others leave it at 0.
  std::uint64_t utterance = 0;
};

Step line(std::string text) {
  return {Step::line, std::move(text)};
}
Step partial(std::uint64_t utterance, std::string text) {
  return {Step::partial, std::move(text), utterance};
}
const Step pop = {Step::pop};

// What the writer would write: the pops in order, then the rest of the queue.
std::vector<std::string> written(const std::vector<Step>& steps) {
  LineQueue queue;
  std::vector<std::string> out;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::line:
        queue.push(step.text);
        break;
      case Step::partial:
        queue.pushPartial(step.utterance, step.text);
        break;
      case Step::pop:
        // A pop on an empty queue returns nothing and adds nothing to the output, so a script may
        // pop too often.
        if (std::optional<std::string> next = queue.pop()) out.push_back(*next);
        break;
    }
  }
  while (std::optional<std::string> next = queue.pop()) out.push_back(*next);
  EXPECT_TRUE(queue.empty());
  return out;
}

TEST(LineQueueTest, PartialsCoalescePerUtteranceAndEverythingElseKeepsItsOrder) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> written;
  };
  // A newer partial drops the queued one of its utterance and joins at the end: "a", "lost", "a b"
  // comes out as "lost", "a b". Once "a" has been popped there is nothing left to drop, so both
  // partials are written.
  const std::vector<Case> cases = {
      {"lines in order", {line("a"), line("b"), line("c")}, {"a", "b", "c"}},
      {"the latest partial of an utterance",
       {partial(1, "hel"), partial(1, "hello"), partial(1, "hello there")},
       {"hello there"}},
      {"a final is never replaced",
       {partial(1, "one"), line("final one"), partial(2, "two"), partial(2, "two too")},
       {"one", "final one", "two too"}},
      {"partials of different utterances both stay",
       {partial(1, "noise"), partial(2, "speech")},
       {"noise", "speech"}},
      {"the newer partial follows the lines made before it",
       {partial(1, "a"), line("lost"), partial(1, "a b")},
       {"lost", "a b"}},
      {"a written partial is not taken back",
       {partial(1, "a"), pop, partial(1, "a b")},
       {"a", "a b"}},
      {"lines are not taken for partials",
       {line("listening"), partial(1, "a"), line("final"), partial(1, "late")},
       {"listening", "final", "late"}},
      {"pop on an empty queue", {pop, line("a"), pop, pop}, {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.steps), c.written) << c.name;
}

TEST(LineQueueTest, AStalledUtteranceHoldsOnePartial) {
  std::vector<Step> steps = {line("listening")};
  // Of these 10000 partials only the last, ending in 9999, may remain between the two lines, so
  // the queue does not grow while nothing is popped.
  for (int i = 0; i < 10000; ++i)
    steps.push_back(partial(7, std::string(100, 'x') + std::to_string(i)));
  steps.push_back(line("final"));
  EXPECT_EQ(written(steps),
            (std::vector<std::string>{"listening", std::string(100, 'x') + "9999", "final"}));
}

}  // namespace
}  // namespace earshot
