/*
 * Performs single blocking HTTP requests through libcurl: a HEAD for status and headers, and a GET
 * that streams the body to the caller's receiver. Both set up a Transfer, take a handle with the
 * shared options, add their own and let perform run it, during which the callbacks fill the
 * Transfer. libcurl's result is then folded into the response: status 0 with a failure text means
 * that no whole answer came, while an HTTP error keeps its status.
 */
#include "engines/hub/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace earshot::hub {
namespace {

// What the callbacks reach through libcurl's context pointer. It owns only the response: `easy`
// belongs to the EasyHandle and `receive` to the caller, and `receive` stays null for a HEAD,
// which installs no body callback.
struct Transfer {
  HttpResponse response;
  CURL* easy = nullptr;
  const std::function<bool(long, std::span<const char>)>* receive = nullptr;
  // Whether `receive` asked to stop.
  bool stoppedByReceiver = false;
};

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Each answer's status line begins a new set of headers: after a redirect, only the last
// answer's are kept.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = trimmed(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    transfer->response.headers[name] = trimmed(line.substr(colon + 1));
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  // Reporting the bytes as taken lets the transfer go on to its normal end, so the caller still
  // learns the status.
  if (status < 200 || status > 299) return size * count;  // an error page: not the file
  if (!(*transfer->receive)(status, std::span<const char>(data, size * count))) {
    // libcurl reports this stop as an error of its own; the flag lets perform keep the status and
    // add no failure text.
    transfer->stoppedByReceiver = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

std::string failureText(CURLcode code, long timeoutSeconds) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "its host name does not resolve";
    case CURLE_COULDNT_CONNECT:
      return "nothing answers there";
    case CURLE_OPERATION_TIMEDOUT:
      return "nothing came for " + std::to_string(timeoutSeconds) + " s";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "its certificate cannot be verified with the system's certificates";
    case CURLE_SSL_CONNECT_ERROR:
      return "the secure connection could not be made";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return "the connection was cut";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the address is neither http nor https";
    case CURLE_TOO_MANY_REDIRECTS:
      return "it redirects too often";
    default: {
      std::string text = curl_easy_strerror(code);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
      return text;
    }
  }
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

EasyHandle makeHandle(const HttpRequest& request, Transfer& transfer) {
  // Global setup must be finished before the first handle is made, and call_once holds back other
  // threads until it is.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  EasyHandle easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return easy;
  CURL* handle = easy.get();
  transfer.easy = handle;
  // A redirect keeps to the scheme of the request: https never falls back to http.
  const char* schemes = request.url.starts_with("https:") ? "https" : "http,https";
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "earshot/" EARSHOT_VERSION);
  // Without this libcurl may use signals for its timeouts, which does not suit a process with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (!request.token.empty()) {
    // libcurl sends it to the host asked, and to no other that a redirect leads to.
    curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(handle, CURLOPT_XOAUTH2_BEARER, request.token.c_str());
  }
  return easy;
}

HttpResponse perform(CURL* handle, Transfer& transfer, long timeoutSeconds) {
  CURLcode code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  // A receiver's stop keeps its 2xx status and an empty failure. A connection cut during a 200
  // answer becomes status 0 with a reason, while too many redirects keep the 3xx status beside the
  // failure text.
  if (code != CURLE_OK && !transfer.stoppedByReceiver) {
    transfer.response.failure = failureText(code, timeoutSeconds);
    // An answer that broke off is no answer: its body is not whole.
    if (transfer.response.status >= 200 && transfer.response.status <= 299) {
      transfer.response.status = 0;
    }
  }
  if (transfer.response.status == 0 && transfer.response.failure.empty()) {
    transfer.response.failure = "no answer came";
  }
  return std::move(transfer.response);
}

}  // namespace

std::string HttpResponse::header(const std::string& lowerCaseName) const {
  auto found = headers.find(lowerCaseName);
  return found == headers.end() ? "" : found->second;
}

// Redirects are not followed, which is libcurl's default, so a 3xx comes back with its location
// header for the caller to judge.
HttpResponse httpHead(const HttpRequest& request) {
  Transfer transfer;
  EasyHandle easy = makeHandle(request, transfer);
  if (!easy) return {.failure = "libcurl cannot start"};
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, request.timeoutSeconds);
  return perform(easy.get(), transfer, request.timeoutSeconds);
}

HttpResponse httpGet(const HttpRequest& request, std::uint64_t from,
                     const std::function<bool(long status, std::span<const char> bytes)>& receive) {
  // Declared before the handle so that it is destroyed after it: libcurl holds its address.
  Transfer transfer;
  transfer.receive = &receive;
  EasyHandle easy = makeHandle(request, transfer);
  if (!easy) return {.failure = "libcurl cannot start"};
  CURL* handle = easy.get();
  std::string range = std::to_string(from) + "-";
  // With `from` at 100 the range is "100-", the rest of the file. A server may ignore it and
  // answer 200 with everything, which the receiver can tell by the status.
  if (from > 0) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // The limit is on stalling, not on the whole transfer: staying below 1 byte a second for
  // timeoutSeconds ends it, however large the file.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, request.timeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  return perform(handle, transfer, request.timeoutSeconds);
}

}  // namespace earshot::hub
