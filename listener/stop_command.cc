/*
 * Blocks the calling thread until a stop is due; returning is the signal, and the caller acts on
 * it.
 */
#include "listener/stop_command.h"

#include <optional>
#include <string>

#include "base/text.h"

namespace earshot {

void waitForStop(LineReader& input, bool endOfInputStops) {
  while (std::optional<std::string> line = input.readLine()) {
    if (text::equivalent(text::trimWhitespace(*line), "stop")) return;
  }
  if (!endOfInputStops) input.waitForEnd();
}

}  // namespace earshot
