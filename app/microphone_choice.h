// Which microphone a run records from, by the name the setup line gives: the sound server's
// source of that name (or its default source), and ALSA where no sound server answers. main
// builds Platform::makeMicrophone and Platform::microphoneAllowed on these; any thread may call
// them.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"

namespace earshot {

// `device` empty: the server's default source (PULSE_SOURCE, if set), or ALSA's "default"
// device when no server answers. A plain ALSA name ("default", "hw:1,0", "plughw:1"; see
// isPlainAlsaName): that ALSA device. Any other name: the server's source of that name, or,
// when no server answers, the ALSA capture device of that name if ALSA lists one. A name that
// neither knows gives a microphone whose open() gives none, with one line on standard error
// saying why.
std::unique_ptr<Microphone> chooseMicrophone(const std::string& device);

// False when the sound server refuses this program; a plain ALSA name does not ask it.
bool microphoneAllowed(const std::string& device);

}  // namespace earshot
