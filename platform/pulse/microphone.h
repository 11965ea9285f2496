// The real microphone and microphone access, on the PulseAudio client API (which PipeWire
// desktops serve too). app/ builds the platform from these two; nothing else in the program
// sees PulseAudio.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"

namespace earshot {

// A microphone on a sound server's source, which also tells why it found none. Its owner
// calls serverAnswered() on the thread that called open().
class ServerMicrophone : public Microphone {
 public:
  // After an open() that gave none: false when no sound server answered at all, true when one
  // did but has no such source (or no default one).
  virtual bool serverAnswered() const = 0;
  // After an open() in which no sound server answered: empty when none runs (nothing takes
  // its socket), or else what went wrong, for people: "too little memory" when the client
  // library could not even be set up (its shared memory pool takes 64 MB of address space), or
  // the connection's own error ("Protocol error" when the server's pool could not be mapped).
  virtual std::string failure() const = 0;
  // After an open() in which no sound server answered: true when one took the connection but
  // then said nothing in time (a server that is stopped or hangs). ALSA's default device would
  // wait for the same server.
  virtual bool serverHangs() const = 0;
};

// A microphone on the source the server calls `source`, or on the default source when it is
// empty. See PulseMicrophone.
std::unique_ptr<ServerMicrophone> makePulseMicrophone(const std::string& source = {});

// Connects once, on the calling thread: false only when the sound server refuses this client
// (access denied); true otherwise, also when no server runs (opening the microphone then
// tells).
bool soundServerAdmitsUs();

}  // namespace earshot
