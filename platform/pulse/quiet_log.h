// Keeps libpulse's own log messages off standard error. Called before any other libpulse call;
// safe from any thread, any number of times.
#pragma once

namespace earshot {

void silenceLibpulseLog();

}  // namespace earshot
