// Which ALSA device names earshot opens, and the capture devices ALSA lists. A device name
// comes from the host's setup line, and ALSA's plugins act on what a name says (the file
// plugin writes files and runs commands), so only plain names reach ALSA. Free functions; any
// thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace earshot {

// "default", "sysdefault", or "sysdefault:", "hw:" or "plughw:" followed by one to three plain
// arguments: a card or device by number or name ("1", "PCH"), optionally as CARD=, DEV= or
// SUBDEV=. Nothing nested, quoted, braced or path-like.
bool isPlainAlsaName(std::string_view name);

struct AlsaDevice {
  std::string name;         // what the device is opened by
  std::string description;  // for people, on one line
};

// The PCM devices that ALSA's configuration lists as able to capture (input only, or both
// ways), in ALSA's order; none when ALSA cannot list them. Only plain names and devices whose
// plugin records locally: not the plugins that talk to other programs or files (jack, pulse,
// shm, oss, file) or that offer no capture (null, upmix, rate converters), which a listed name
// would then open.
std::optional<std::vector<AlsaDevice>> alsaCaptureDevices();

// Whether `name` may be opened: a plain name, or one that ALSA lists as a capture device.
bool mayOpenAlsaDevice(const std::string& name);

}  // namespace earshot
