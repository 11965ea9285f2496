/*
 * Turns environment variables into one HubSettings value, through a lookup function so that the
 * source of the variables can be replaced. The base folder is settled first, because both the
 * cache folder and the token file fall back to paths under it. For strings and paths, an empty
 * variable counts as unset. The token file is not opened here but in hubToken(), and only when the
 * settings carry no token.
 */
#include "engines/hub/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace earshot::hub {
namespace {

// A longer wait than a day is as good as none, and libcurl refuses timeouts much longer.
constexpr long kLongestTimeoutSeconds = 24 * 60 * 60;

bool isTrue(const char* value) {
  if (value == nullptr) return false;
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

// A whole number of seconds; `fallback` when the value is unset, not a number or not positive,
// as the hub's tools treat it.
long seconds(const char* value, long fallback) {
  // The whole text must be a number: "10s" stops before the end and gives the fallback, as do ""
  // and "0". "90000" is cut to 86400, and a number too large for a long gives that same limit
  // instead of the fallback.
  if (value == nullptr) return fallback;
  std::string_view text(value);
  long number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error == std::errc::result_out_of_range) return kLongestTimeoutSeconds;
  if (error != std::errc() || end != text.data() + text.size() || number <= 0) return fallback;
  return std::min(number, kLongestTimeoutSeconds);
}

// HOME wins over the password database, so a user can redirect it; the root folder is the last
// resort, which keeps the paths built on the result absolute when neither source has an answer.
std::string homeFolder(const std::function<const char*(const char*)>& variable) {
  if (const char* home = variable("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr) {
    return user->pw_dir;
  }
  return "/";
}

// A variable's value when it is set and not empty.
const char* given(const std::function<const char*(const char*)>& variable, const char* name) {
  const char* value = variable(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A file that is missing or cannot be read gives an empty string, the same as no token. Trailing
// white space is dropped, including the carriage return of a CRLF file, so it does not become part
// of the token.
std::string firstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

HubSettings hubSettingsFrom(const std::function<const char*(const char*)>& variable) {
  HubSettings settings;
  if (const char* endpoint = given(variable, "HF_ENDPOINT")) {
    settings.endpoint = endpoint;
    while (settings.endpoint.ends_with('/')) settings.endpoint.pop_back();
  }
  std::string home;
  if (const char* hfHome = given(variable, "HF_HOME")) {
    home = hfHome;
  } else if (const char* xdg = given(variable, "XDG_CACHE_HOME")) {
    home = std::string(xdg) + "/huggingface";
  } else {
    home = homeFolder(variable) + "/.cache/huggingface";
  }
  // HF_HUB_CACHE is taken as it stands, while the fallback appends "/hub": with only
  // XDG_CACHE_HOME=/c set, the cache is /c/huggingface/hub and the token file
  // /c/huggingface/token.
  const char* cache = given(variable, "HF_HUB_CACHE");
  settings.cacheFolder = cache != nullptr ? cache : home + "/hub";
  settings.offline = isTrue(variable("HF_HUB_OFFLINE"));
  if (const char* token = given(variable, "HF_TOKEN")) settings.token = token;
  const char* tokenFile = given(variable, "HF_TOKEN_PATH");
  settings.tokenFile = tokenFile != nullptr ? tokenFile : home + "/token";
  settings.metadataTimeoutSeconds =
      seconds(variable("HF_HUB_ETAG_TIMEOUT"), settings.metadataTimeoutSeconds);
  settings.downloadTimeoutSeconds =
      seconds(variable("HF_HUB_DOWNLOAD_TIMEOUT"), settings.downloadTimeoutSeconds);
  return settings;
}

std::string hubToken(const HubSettings& settings) {
  return settings.token.empty() ? firstLine(settings.tokenFile) : settings.token;
}

HubSettings hubSettingsFromEnvironment() {
  return hubSettingsFrom([](const char* name) { return std::getenv(name); });
}

}  // namespace earshot::hub
