// The capture sources that the PulseAudio server offers, for choosing a microphone by name.
// A plain query on a connection of its own; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace earshot {

struct CaptureSource {
  std::string name;         // what a microphone is opened by
  std::string description;  // for people
  // The source earshot records from when none is chosen: the one PULSE_SOURCE names, if set,
  // or else the server's default.
  bool isDefault = false;
  // It replays what an output plays, rather than capturing sound.
  bool isMonitor = false;
};

// The server's sources in its own order, or nothing when no server answers (or it refuses this
// program).
std::optional<std::vector<CaptureSource>> listCaptureSources();

}  // namespace earshot
