// The HTTP requests the hub client makes, on libcurl with the system's certificate store:
// a HEAD that reports the hub's headers without following a redirect, and a GET (from an
// offset, following redirects) whose body goes to a callback. Each call is independent and
// blocks its caller; any thread may make them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>

namespace earshot::hub {

struct HttpRequest {
  std::string url;
  // Sent as "Authorization: Bearer TOKEN" when not empty; never on a redirect to another host.
  std::string token;
  // The longest wait for the connection, and then, for a HEAD, for the whole exchange; for a
  // GET, for the longest stretch without a byte.
  long timeoutSeconds = 10;
};

struct HttpResponse {
  // 0 when no answer came; `failure` then says why.
  long status = 0;
  std::string failure{};
  // The last answer's headers, names in lower case.
  std::map<std::string, std::string> headers{};

  std::string header(const std::string& lowerCaseName) const;
};

HttpResponse httpHead(const HttpRequest& request);

// Asks for the body from byte `from` on (a Range request when it is not 0) and hands it to
// `receive` piece by piece, only once the answer's status is 2xx; `receive` returns false to
// stop the transfer.
HttpResponse httpGet(const HttpRequest& request, std::uint64_t from,
                     const std::function<bool(long status, std::span<const char> bytes)>& receive);

}  // namespace earshot::hub
