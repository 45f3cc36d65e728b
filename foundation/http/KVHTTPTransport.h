// The HTTP client beneath KVHTTPRequest: one request sent synchronously on the calling thread
// through a fresh libcurl easy handle, answered with either the status and body or a failure of
// one kind. Every transfer is https only, verifies the peer's certificate and host name against
// the system's CA store, keeps no cookies and reuses no connection or TLS session.
//
// The time-outs are ones of inactivity: connecting (TCP and TLS) may take `connectTimeout`, and a
// transfer fails only once no byte has moved for `inactivityTimeout`, so a long upload that keeps
// moving is never cut.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runloop/Clock.h"

namespace tollan {

// No answer of the service comes near this; a body that would pass it ends the transfer there,
// so that a broken or hostile server cannot make the process hold any amount of memory.
inline constexpr size_t KVHTTPTransportMaxBodyBytes = 16 * 1024 * 1024;

enum class KVHTTPTransportFailure {
  None,
  ConnectionFailure,
  TimedOut,
  // The server asked for credentials (status 401) that the request lacked or that it refused.
  Authentication,
  // The answer's body would have passed the request's limit; what came of it is dropped.
  BodyTooLarge,
  Other,
};

struct KVHTTPTransportRequest {
  std::string method = "GET";  // "GET", "POST", "PUT" or "DELETE"
  std::string url;
  std::optional<std::string> contentType;
  std::shared_ptr<const std::string> body;  // none when null
  std::optional<std::pair<std::string, std::string>> basicAuth;
  Clock::Duration connectTimeout = seconds(80);
  Clock::Duration inactivityTimeout = seconds(80);
  size_t maxBodyBytes = KVHTTPTransportMaxBodyBytes;
};

struct KVHTTPTransportResponse {
  KVHTTPTransportFailure failure = KVHTTPTransportFailure::None;
  int failureNumber = 0;       // libcurl's result code, 0 when there was none
  std::string failureText;     // what the failure is
  std::string underlyingText;  // libcurl's detail beneath it
  long status = 0;
  std::string body;
};

// Any thread. Blocks until the transfer ends.
KVHTTPTransportResponse KVHTTPTransportSend(const KVHTTPTransportRequest& request);

}  // namespace tollan
