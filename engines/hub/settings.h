// Where the model hub is and where its cache lives, read from the environment the way the
// hub's own tools read it, so that earshot and they share one cache. A plain value: made once
// by the thread that downloads or looks up a model, and copied freely.
#pragma once

#include <functional>
#include <string>

namespace earshot::hub {

struct HubSettings {
  // HF_ENDPOINT without a trailing slash: https://huggingface.co unless set.
  std::string endpoint = "https://huggingface.co";
  // HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub, else
  // ~/.cache/huggingface/hub.
  std::string cacheFolder;
  // HF_HUB_OFFLINE is 1, true, yes or on (in any case): the network is never used.
  bool offline = false;
  // HF_TOKEN; empty when it is not set, and then the token file holds the token, if any.
  // Sent to the hub only, never printed.
  std::string token;
  // $HF_TOKEN_PATH, else $HF_HOME/token.
  std::string tokenFile;
  // HF_HUB_ETAG_TIMEOUT: seconds to wait for the answer to a file's metadata request.
  long metadataTimeoutSeconds = 10;
  // HF_HUB_DOWNLOAD_TIMEOUT: seconds a download may stall (connect, or no byte arriving).
  long downloadTimeoutSeconds = 10;
};

// The settings from the process's environment.
HubSettings hubSettingsFromEnvironment();

// The same from any lookup of variables, which returns null for a variable that is not set.
HubSettings hubSettingsFrom(const std::function<const char*(const char*)>& variable);

// The token to send to the hub: HF_TOKEN, else the token file's first line; empty for none.
// Reads the file, so it is called only where the network is about to be used.
std::string hubToken(const HubSettings& settings);

}  // namespace earshot::hub
