// Keeps alsa-lib's own error messages off standard error. Called before any other alsa-lib
// call; safe from any thread, any number of times.
#pragma once

namespace earshot {

void silenceAlsaErrors();

}  // namespace earshot
