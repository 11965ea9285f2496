#include "platform/alsa/alsa_names.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <memory>

#include "platform/alsa/quiet_errors.h"

namespace earshot {
namespace {

constexpr int kMostArguments = 3;  // card, device, subdevice

bool isPlainValue(std::string_view value) {
  // Refusing the empty value also rules out "hw:", "hw:1," and "CARD=".
  if (value.empty()) return false;
  for (char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

bool isPlainArgument(std::string_view argument) {
  // Only the first equals sign splits; a second one stays in the value, where isPlainValue()
  // refuses it.
  std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return isPlainValue(argument);
  std::string_view key = argument.substr(0, equals);
  return (key == "CARD" || key == "DEV" || key == "SUBDEV") &&
         isPlainValue(argument.substr(equals + 1));
}

bool arePlainArguments(std::string_view arguments) {
  // Each round checks the part before the next comma. "1,0" passes in the second round, which
  // finds no comma left; "1,0,0,0" still has one after the third and falls out of the loop as
  // false.
  for (int count = 1; count <= kMostArguments; ++count) {
    std::size_t comma = arguments.find(',');
    if (!isPlainArgument(arguments.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    arguments.remove_prefix(comma + 1);
  }
  return false;
}

struct FreeHints {
  void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

// One hint's field; empty when it has none.
std::string hintField(const void* hint, const char* id) {
  // alsa-lib allocates the string with malloc and leaves it to the caller, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> value(snd_device_name_get_hint(hint, id), &std::free);
  return value != nullptr ? std::string(value.get()) : std::string();
}

// The plugin types that a listed device may have: the hardware itself, and the plugins that
// convert, route, share or split what a device captures. Not those that talk to other programs
// or files (jack, pulse, shm, oss, file, ...), nor those that offer no capture (null, upmix,
// the rate converters that need a slave of their own).
constexpr std::string_view kLocalTypes[] = {
    "hw",   "plug",  "dsnoop", "asym", "softvol", "route", "linear", "lfloat",
    "alaw", "mulaw", "adpcm",  "copy", "multi",   "hooks", "empty",  "iec958",
};

// The plugin type of the device ALSA's configuration defines as `name`, without opening it;
// empty when it defines none.
std::string pluginType(const std::string& name) {
  snd_config_t* definition = nullptr;
  if (snd_config_update() < 0 ||
      snd_config_search_definition(snd_config, "pcm", name.c_str(), &definition) < 0) {
    return "";
  }
  std::string type;
  snd_config_t* node = nullptr;
  const char* value = nullptr;
  if (snd_config_search(definition, "type", &node) >= 0 &&
      snd_config_get_string(node, &value) >= 0 && value != nullptr) {
    type = value;
  }
  snd_config_delete(definition);
  return type;
}

bool isLocal(const std::string& name) {
  std::string type = pluginType(name);
  for (std::string_view local : kLocalTypes) {
    if (type == local) return true;
  }
  return false;
}

}  // namespace

bool isPlainAlsaName(std::string_view name) {
  if (name == "default" || name == "sysdefault") return true;
  for (std::string_view prefix : {"sysdefault:", "hw:", "plughw:"}) {
    if (name.starts_with(prefix)) return arePlainArguments(name.substr(prefix.size()));
  }
  return false;
}

std::optional<std::vector<AlsaDevice>> alsaCaptureDevices() {
  silenceAlsaErrors();
  void** raw = nullptr;
  if (snd_device_name_hint(-1, "pcm", &raw) < 0 || raw == nullptr) return std::nullopt;
  std::unique_ptr<void*, FreeHints> hints(raw);
  std::vector<AlsaDevice> devices;
  try {
    for (void** hint = raw; *hint != nullptr; ++hint) {
      std::string direction = hintField(*hint, "IOID");
      if (!direction.empty() && direction != "Input") continue;
      AlsaDevice device{hintField(*hint, "NAME"), hintField(*hint, "DESC")};
      if (device.name.empty() || !(isPlainAlsaName(device.name) || isLocal(device.name))) {
        continue;
      }
      // Descriptions come in two lines: the card, and what the device is on it.
      for (std::size_t at; (at = device.description.find('\n')) != std::string::npos;) {
        device.description.replace(at, 1, ", ");
      }
      devices.push_back(std::move(device));
    }
  } catch (...) {  // out of memory
    return std::nullopt;
  }
  return devices;
}

bool mayOpenAlsaDevice(const std::string& name) {
  if (isPlainAlsaName(name)) return true;
  std::optional<std::vector<AlsaDevice>> listed = alsaCaptureDevices();
  if (!listed) return false;
  for (const AlsaDevice& device : *listed) {
    if (device.name == name) return true;
  }
  return false;
}

}  // namespace earshot
