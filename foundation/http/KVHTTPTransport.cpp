#include "foundation/http/KVHTTPTransport.h"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace tollan {

namespace {

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  size_t limit;
  bool tooLarge = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t n = size * count;
  if (n > sink->limit - sink->body->size()) {
    // Ends the transfer: libcurl fails it with CURLE_WRITE_ERROR.
    sink->tooLarge = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

KVHTTPTransportFailure failureKind(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return KVHTTPTransportFailure::None;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // The connection went away under the transfer: the server is as good as unreachable.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return KVHTTPTransportFailure::ConnectionFailure;
    case CURLE_OPERATION_TIMEDOUT:
      return KVHTTPTransportFailure::TimedOut;
    case CURLE_LOGIN_DENIED:
      return KVHTTPTransportFailure::Authentication;
    default:
      // Certificate and TLS failures land here: they are never a mere connection problem.
      return KVHTTPTransportFailure::Other;
  }
}

long wholeSeconds(Clock::Duration d) {
  long s = static_cast<long>(toSeconds(d) + 0.5);
  return s < 1 ? 1 : s;
}

}  // namespace

KVHTTPTransportResponse KVHTTPTransportSend(const KVHTTPTransportRequest& request) {
  initializeCurlOnce();
  KVHTTPTransportResponse response;

  CURL* curl = curl_easy_init();
  if (!curl) {
    response.failure = KVHTTPTransportFailure::Other;
    response.failureNumber = CURLE_FAILED_INIT;
    response.failureText = curl_easy_strerror(CURLE_FAILED_INIT);
    return response;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The system's CA store is libcurl's built-in default; it is deliberately not overridden.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Nothing lives on between requests: no connection, no TLS session, and (by never naming a
  // cookie file) no cookie engine.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, wholeSeconds(request.connectTimeout));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, wholeSeconds(request.inactivityTimeout));
  BodySink sink{&response.body, request.maxBodyBytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // An announced length past the limit fails before any of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));

  const std::string& method = request.method;
  if (method == "POST" || method == "PUT" || (method == "DELETE" && request.body)) {
    // A bodiless POST or PUT still sends "Content-Length: 0".
    const std::string* body = request.body.get();
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
    if (method != "POST")
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "DELETE") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  curl_slist* headers = nullptr;
  // Without a type of its own a body goes out with none, not as a form; and no "100 continue"
  // round trip holds up uploads.
  std::string contentType =
      request.contentType ? "Content-Type: " + *request.contentType : "Content-Type:";
  headers = curl_slist_append(headers, contentType.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  if (request.basicAuth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.basicAuth->first.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.basicAuth->second.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (response.status == 401) {
      // libcurl hands a refusal back as an answer; the request layer counts it as a failure of
      // authentication.
      code = CURLE_LOGIN_DENIED;
      snprintf(errorBuffer, sizeof errorBuffer,
               "The server answered 401 and asked for credentials");
    }
  }
  if (sink.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    response.failure = KVHTTPTransportFailure::BodyTooLarge;
    response.failureNumber = code;
    response.failureText =
        "The answer's body is larger than " + std::to_string(request.maxBodyBytes) + " bytes";
    response.underlyingText = errorBuffer;
    std::string().swap(response.body);
  } else if (code != CURLE_OK) {
    response.failure = failureKind(code);
    response.failureNumber = code;
    response.failureText = curl_easy_strerror(code);
    response.underlyingText = errorBuffer;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

}  // namespace tollan
