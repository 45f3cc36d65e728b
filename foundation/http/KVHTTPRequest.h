// One REST request to the online service over HTTPS. Callers (the daemon's services, the account
// requests, the pane and the set-up) describe it: a method, a path on the API host or a full
// https URL, query parameters, a body and a credential holder. They start it on the main thread
// and receive exactly one result code there, or nothing after cancel().
//
//   auto request = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", service);
//   request->startWithCompletionHandler(
//       [request](int error) { if (error == KVHTTPRequestErrorNone) use(request->responseArray());
//       }, [request] { return request->responseArray().is_array(); });
//
// Each request runs on one of six long-lived worker threads, picked at random; a request handed to
// a busy worker waits behind it. It is tried up to numberOfAttempts() times, with pauses of
// 1.6^(n-2) s before attempt n, and ends with the code of its last attempt. The validation and
// completion handlers always run on the main loop while the worker waits for them. A started
// request keeps itself alive until it ends.
//
// Query names and values are percent-encoded. Neither the token nor a password ever appears in
// description() or in a log line.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/http/KVHTTPTransport.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/runloop/Clock.h"

// The result of a request.
enum KVHTTPRequestError : int {
  KVHTTPRequestErrorNone = 0,
  KVHTTPRequestErrorTimedOut = 1,
  KVHTTPRequestErrorAuthentication = 2,
  KVHTTPRequestErrorConnectionFailure = 3,
  KVHTTPRequestErrorServerStatus = 4,
  KVHTTPRequestErrorClientStatus = 5,
  KVHTTPRequestErrorOther = 6,
  KVHTTPRequestErrorInvalidOutput = 7,
};

enum KVHTTPRequestMethod : int {
  KVHTTPRequestMethodGET = 0,
  KVHTTPRequestMethodPOST = 1,
  KVHTTPRequestMethodPUT = 2,
  KVHTTPRequestMethodDELETE = 3,
};

// The host names of the online service, as the build sets them.
const char* KVServiceAPIHost();
const char* KVServicePushHost();

class KVHTTPRequest;

// How a request's worker waits between attempts. The process default sleeps on the worker
// thread; tests put in one that records the pauses and returns at once.
class KVHTTPRetryPause {
 public:
  virtual ~KVHTTPRetryPause() = default;
  // On a worker thread.
  virtual void pause(tollan::Clock::Duration duration) = 0;

  static tollan::ProcessDefault<KVHTTPRetryPause>& processDefault();
};

// Adds a request's credentials each time the request is built: the "token" query parameter through
// addQueryParameter(), or a user name and password through setUsername(). Called on the starting
// thread for the first attempt and on the worker thread for later ones.
class KVHTTPCredentialHolder {
 public:
  virtual ~KVHTTPCredentialHolder() = default;
  virtual void authenticateRequest(KVHTTPRequest& request) { (void)request; }
};

class KVHTTPRequest : public std::enable_shared_from_this<KVHTTPRequest> {
  struct Private {};

 public:
  using CompletionHandler = std::function<void(int)>;
  using ValidationHandler = std::function<bool()>;
  using Credentials = std::shared_ptr<KVHTTPCredentialHolder>;

  // The bare host name of the service's API, for path requests; set once per process.
  static void setBaseURL(const std::string& host);
  static std::string baseURL();

  // A GET request with nothing set and 5 attempts.
  static std::shared_ptr<KVHTTPRequest> create();

  static std::shared_ptr<KVHTTPRequest> GETRequestWithPath(const std::string& path,
                                                           Credentials credentials);
  static std::shared_ptr<KVHTTPRequest> GETRequestWithURL(const std::string& url,
                                                          Credentials credentials);
  static std::shared_ptr<KVHTTPRequest> POSTRequestWithPath(const std::string& path,
                                                            Credentials credentials);
  static std::shared_ptr<KVHTTPRequest> POSTRequestWithData(std::string data,
                                                            const std::string& path,
                                                            Credentials credentials);
  static std::shared_ptr<KVHTTPRequest> POSTRequestWithDataURL(std::string data,
                                                               const std::string& url,
                                                               Credentials credentials);
  static std::shared_ptr<KVHTTPRequest> POSTRequestWithDictionary(const nlohmann::json& dictionary,
                                                                  const std::string& path,
                                                                  Credentials credentials);
  static std::shared_ptr<KVHTTPRequest> PUTRequestWithData(std::string data,
                                                           const std::string& path,
                                                           Credentials credentials);
  static std::shared_ptr<KVHTTPRequest> PUTRequestWithDataURL(std::string data,
                                                              const std::string& url,
                                                              Credentials credentials);
  static std::shared_ptr<KVHTTPRequest> PUTRequestWithDictionary(const nlohmann::json& dictionary,
                                                                 const std::string& path,
                                                                 Credentials credentials);

  explicit KVHTTPRequest(Private);
  ~KVHTTPRequest();
  KVHTTPRequest(const KVHTTPRequest&) = delete;
  KVHTTPRequest& operator=(const KVHTTPRequest&) = delete;

  // Stored only while an API host is set; otherwise logs "No Base URL set!" and leaves it unset.
  void setPath(const std::string& path);
  void setURL(const std::string& url);
  // The body, sent without a "Content-Type".
  void setData(std::string data);
  // The dictionary's compact JSON becomes the body, sent as "application/json".
  void setDictionary(const nlohmann::json& dictionary);
  void setMethod(int method);
  void setNumberOfAttempts(int attempts);
  int numberOfAttempts() const;
  void setCredentialHolder(Credentials credentials);
  void setUsername(const std::string& username, const std::string& password);
  // Sets one parameter; ignored when the name or the value is empty. A second call with the same
  // name replaces the value in place.
  void addQueryParameter(const std::string& name, const std::string& value);

  void startWithCompletionHandler(CompletionHandler completion, ValidationHandler validation);
  void startWithCompletionHandler(CompletionHandler completion);
  void start();

  // No further attempt starts and no handler is called afterwards; an attempt in progress runs to
  // its end.
  void cancel();
  bool isCancelled() const;

  // The answer of the last attempt; valid once the completion handler has been called.
  int responseCode() const;
  bool responseOK() const;
  const std::string& responseData() const;
  std::string responseString() const;
  // The body as a log line shows it: cut to its first 4 KiB, with its length, when longer.
  std::string responseLogText() const;
  // The body parsed as JSON when it is an object (responseDictionary) or an array
  // (responseArray); JSON null in every other case, a body of "null" included, and a body nested
  // deeper than tollan::kJsonMaxNesting, which counts as not JSON.
  nlohmann::json responseDictionary() const;
  nlohmann::json responseArray() const;

  // "GET https://api.example/alarm_systems.json?token=[...]": the method and the URL of the
  // current attempt, with the token masked.
  std::string description() const;

 private:
  void _rebuildRequest();
  void _runAttempts();
  void _report(const tollan::KVHTTPTransportResponse& response, bool valid);
  void _finish();
  std::string _methodName() const;
  std::string _buildURL(bool masked) const;
  std::string _scrub(std::string text) const;

  // Fields that the worker reads and the credential holder may change on it.
  mutable std::mutex mutex_;
  std::optional<tollan::KVHTTPTransportRequest> req_;
  std::optional<std::string> url_;
  std::optional<std::string> path_;
  Credentials credentialHolder_;
  std::optional<std::string> username_, password_;
  std::vector<std::pair<std::string, std::string>> queryParameters_;
  std::shared_ptr<const std::string> data_;
  int method_ = KVHTTPRequestMethodGET;
  int numberOfAttempts_ = 5;
  std::atomic<bool> isCancelled_{false};
  std::optional<std::string> contentHeader_;
  CompletionHandler completionBlock_;
  ValidationHandler validationBlock_;

  std::string currentDescription_;
  bool refusalLogged_ = false;
  std::shared_ptr<KVHTTPRequest> self_;

  // The answer of the last attempt, written by the worker before it hands over to the main loop.
  long responseStatus_ = 0;
  std::string responseBody_;
};
