#include "foundation/http/KVHTTPRequest.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

#include "foundation/http/KVHTTPResponseBody.h"
#include "foundation/logging/KVLog.h"
#include "platform/runloop/RunLoop.h"
#include "platform/thread/SequenceChecker.h"
#include "platform/thread/Thread.h"

#ifndef TOLLAN_API_HOST
#define TOLLAN_API_HOST "api.tollan.example"
#endif
#ifndef TOLLAN_PUSH_HOST
#define TOLLAN_PUSH_HOST "push.tollan.example"
#endif

using tollan::Clock;
using tollan::KVHTTPTransportFailure;
using tollan::KVHTTPTransportRequest;
using tollan::KVHTTPTransportResponse;
using tollan::RunLoop;

const char* KVServiceAPIHost() {
  return TOLLAN_API_HOST;
}

const char* KVServicePushHost() {
  return TOLLAN_PUSH_HOST;
}

namespace {

constexpr int kWorkerCount = 6;
constexpr const char* kWorkerName = "com.kelvane.http";
constexpr const char* kErrorPageMarker = "This file lives in public/500.html";
constexpr const char* kMaskedToken = "[...]";

// Class-wide settings.
struct ClassState {
  std::mutex mutex;
  std::string baseURL;
};

ClassState& classState() {
  static ClassState* state = new ClassState;  // lives as long as the process
  return *state;
}

// Six threads, each with its own queue, so a request handed to a busy worker waits for that worker
// even when another one is idle.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static std::mutex creation;
    static WorkerPool* pool = nullptr;
    std::lock_guard<std::mutex> lock(creation);
    if (!pool)
      pool = new WorkerPool;  // never ended
    return *pool;
  }

  void run(std::function<void()> job) {
    Worker* worker;
    {
      std::lock_guard<std::mutex> lock(randomMutex_);
      worker = &workers_[std::uniform_int_distribution<int>(0, kWorkerCount - 1)(random_)];
    }
    {
      std::lock_guard<std::mutex> lock(worker->mutex);
      worker->jobs.push_back(std::move(job));
    }
    worker->wake.notify_one();
  }

 private:
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    tollan::Thread thread;
  };

  WorkerPool() : random_(std::random_device{}()) {
    for (Worker& worker : workers_) {
      worker.thread = tollan::Thread(kWorkerName, [&worker] { loop(worker); });
      worker.thread.detach();
    }
  }

  static void loop(Worker& worker) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(worker.mutex);
        worker.wake.wait(lock, [&] { return !worker.jobs.empty(); });
        job = std::move(worker.jobs.front());
        worker.jobs.pop_front();
      }
      job();
    }
  }

  Worker workers_[kWorkerCount];
  std::mutex randomMutex_;
  std::minstd_rand random_;
};

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool hasHTTPSScheme(const std::string& url) {
  static const std::string scheme = "https://";
  if (url.size() < scheme.size())
    return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
      return false;
  return true;
}

// Replaces the value of every "token" parameter in the URL's query with the mask.
std::string maskTokenInURL(const std::string& url) {
  size_t query = url.find('?');
  if (query == std::string::npos)
    return url;
  std::string out = url.substr(0, query + 1);
  size_t end = url.find('#', query);
  std::string rest =
      url.substr(query + 1, end == std::string::npos ? std::string::npos : end - query - 1);
  size_t start = 0;
  bool first = true;
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    std::string piece =
        rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!first)
      out.push_back('&');
    first = false;
    size_t eq = piece.find('=');
    std::string name = piece.substr(0, eq);
    if (eq != std::string::npos && name == "token")
      out.append("token=").append(kMaskedToken);
    else
      out.append(piece);
    if (amp == std::string::npos)
      break;
    start = amp + 1;
  }
  if (end != std::string::npos)
    out.append(url.substr(end));
  return out;
}

}  // namespace

// ---- Class-wide settings and constructors --------------------------------------------------

void KVHTTPRequest::setBaseURL(const std::string& host) {
  std::lock_guard<std::mutex> lock(classState().mutex);
  classState().baseURL = host;
}

std::string KVHTTPRequest::baseURL() {
  std::lock_guard<std::mutex> lock(classState().mutex);
  return classState().baseURL;
}

namespace {

class SleepingRetryPause : public KVHTTPRetryPause {
 public:
  void pause(tollan::Clock::Duration duration) override { std::this_thread::sleep_for(duration); }
};

KVHTTPRetryPause& sleepingRetryPause() {
  static SleepingRetryPause pause;
  return pause;
}

}  // namespace

tollan::ProcessDefault<KVHTTPRetryPause>& KVHTTPRetryPause::processDefault() {
  static tollan::ProcessDefault<KVHTTPRetryPause> slot(&sleepingRetryPause);
  return slot;
}

KVHTTPRequest::KVHTTPRequest(Private) {}
KVHTTPRequest::~KVHTTPRequest() = default;

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::create() {
  return std::make_shared<KVHTTPRequest>(Private{});
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::GETRequestWithPath(const std::string& path,
                                                                 Credentials credentials) {
  auto r = create();
  r->setPath(path);
  r->setCredentialHolder(std::move(credentials));
  return r;
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::GETRequestWithURL(const std::string& url,
                                                                Credentials credentials) {
  auto r = create();
  r->setURL(url);
  r->setCredentialHolder(std::move(credentials));
  return r;
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::POSTRequestWithPath(const std::string& path,
                                                                  Credentials credentials) {
  auto r = GETRequestWithPath(path, std::move(credentials));
  r->setMethod(KVHTTPRequestMethodPOST);
  return r;
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::POSTRequestWithData(std::string data,
                                                                  const std::string& path,
                                                                  Credentials credentials) {
  auto r = POSTRequestWithPath(path, std::move(credentials));
  r->setData(std::move(data));
  return r;
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::POSTRequestWithDataURL(std::string data,
                                                                     const std::string& url,
                                                                     Credentials credentials) {
  auto r = GETRequestWithURL(url, std::move(credentials));
  r->setMethod(KVHTTPRequestMethodPOST);
  r->setData(std::move(data));
  return r;
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::POSTRequestWithDictionary(
    const nlohmann::json& dictionary,
    const std::string& path,
    Credentials credentials) {
  auto r = POSTRequestWithPath(path, std::move(credentials));
  r->setDictionary(dictionary);
  return r;
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::PUTRequestWithData(std::string data,
                                                                 const std::string& path,
                                                                 Credentials credentials) {
  auto r = GETRequestWithPath(path, std::move(credentials));
  r->setMethod(KVHTTPRequestMethodPUT);
  r->setData(std::move(data));
  return r;
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::PUTRequestWithDataURL(std::string data,
                                                                    const std::string& url,
                                                                    Credentials credentials) {
  auto r = GETRequestWithURL(url, std::move(credentials));
  r->setMethod(KVHTTPRequestMethodPUT);
  r->setData(std::move(data));
  return r;
}

std::shared_ptr<KVHTTPRequest> KVHTTPRequest::PUTRequestWithDictionary(
    const nlohmann::json& dictionary,
    const std::string& path,
    Credentials credentials) {
  auto r = GETRequestWithPath(path, std::move(credentials));
  r->setMethod(KVHTTPRequestMethodPUT);
  r->setDictionary(dictionary);
  return r;
}

// ---- Setters ---------------------------------------------------------------------------------

void KVHTTPRequest::setPath(const std::string& path) {
  if (baseURL().empty()) {
    KVLogError(SHHTTPRequest, "No Base URL set!");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
}

void KVHTTPRequest::setURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_ = url;
}

void KVHTTPRequest::setData(std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_ = std::make_shared<const std::string>(std::move(data));
}

void KVHTTPRequest::setDictionary(const nlohmann::json& dictionary) {
  std::string body = dictionary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::lock_guard<std::mutex> lock(mutex_);
  data_ = std::make_shared<const std::string>(std::move(body));
  contentHeader_ = "application/json";
}

void KVHTTPRequest::setMethod(int method) {
  std::lock_guard<std::mutex> lock(mutex_);
  method_ = method;
}

void KVHTTPRequest::setNumberOfAttempts(int attempts) {
  std::lock_guard<std::mutex> lock(mutex_);
  numberOfAttempts_ = attempts;
}

int KVHTTPRequest::numberOfAttempts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return numberOfAttempts_;
}

void KVHTTPRequest::setCredentialHolder(Credentials credentials) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentialHolder_ = std::move(credentials);
}

void KVHTTPRequest::setUsername(const std::string& username, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  username_ = username;
  password_ = password;
}

void KVHTTPRequest::addQueryParameter(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty())
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& parameter : queryParameters_) {
    if (parameter.first == name) {
      parameter.second = value;
      return;
    }
  }
  queryParameters_.emplace_back(name, value);
}

// ---- Building --------------------------------------------------------------------------------

std::string KVHTTPRequest::_methodName() const {
  switch (method_) {
    case KVHTTPRequestMethodPOST:
      return "POST";
    case KVHTTPRequestMethodPUT:
      return "PUT";
    case KVHTTPRequestMethodDELETE:
      return "DELETE";
    default:
      return "GET";
  }
}

// Under mutex_.
std::string KVHTTPRequest::_buildURL(bool masked) const {
  std::string url;
  if (path_) {
    url = "https://" + baseURL() + "/" + *path_;
  } else if (url_) {
    url = *url_;
  } else {
    return url;
  }
  if (!queryParameters_.empty()) {
    url.push_back(url.find('?') == std::string::npos ? '?' : '&');
    bool first = true;
    for (const auto& [name, value] : queryParameters_) {
      if (!first)
        url.push_back('&');
      first = false;
      url.append(percentEncode(name)).push_back('=');
      url.append(masked && name == "token" ? kMaskedToken : percentEncode(value));
    }
  }
  return masked ? maskTokenInURL(url) : url;
}

void KVHTTPRequest::_rebuildRequest() {
  Credentials holder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holder = credentialHolder_;
  }
  // The holder calls back into the setters, so it runs without the lock.
  if (holder)
    holder->authenticateRequest(*this);

  std::lock_guard<std::mutex> lock(mutex_);
  KVHTTPTransportRequest req;
  req.method = _methodName();
  req.url = _buildURL(false);
  currentDescription_ = req.method + " " + _buildURL(true);
  req.contentType = contentHeader_;
  req.body = data_;
  if (username_ && password_)
    req.basicAuth = std::make_pair(*username_, *password_);
  req_ = std::move(req);
}

std::string KVHTTPRequest::description() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!currentDescription_.empty())
    return currentDescription_;
  return _methodName() + " " + _buildURL(true);
}

// Takes the token and the password out of a text that came from the HTTP client.
std::string KVHTTPRequest::_scrub(std::string text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, value] : queryParameters_) {
      if (name == "token") {
        secrets.push_back(value);
        secrets.push_back(percentEncode(value));
      }
    }
    if (password_ && !password_->empty())
      secrets.push_back(*password_);
  }
  for (const std::string& secret : secrets) {
    if (secret.empty())
      continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), kMaskedToken);
  }
  return text;
}

// ---- Running ---------------------------------------------------------------------------------

void KVHTTPRequest::startWithCompletionHandler(CompletionHandler completion,
                                               ValidationHandler validation) {
#ifndef NDEBUG
  // Its handlers come back on the main loop; a start from elsewhere would race with them.
  if (!RunLoop::main().isCurrentThread())
    tollan::SequenceChecker::fail("KVHTTPRequest::start");
#endif
  completionBlock_ = completion ? std::move(completion) : [](int) {};
  validationBlock_ = validation ? std::move(validation) : [] { return true; };
  _rebuildRequest();
  // self_ keeps the request alive until _finish() hands it back to the main loop; the worker holds
  // no reference of its own, so the last one is never dropped on a worker thread.
  self_ = shared_from_this();
  WorkerPool::shared().run([request = this] { request->_runAttempts(); });
}

void KVHTTPRequest::startWithCompletionHandler(CompletionHandler completion) {
  startWithCompletionHandler(std::move(completion), nullptr);
}

void KVHTTPRequest::start() {
  startWithCompletionHandler(nullptr, nullptr);
}

void KVHTTPRequest::cancel() {
  isCancelled_.store(true);
}

bool KVHTTPRequest::isCancelled() const {
  return isCancelled_.load();
}

void KVHTTPRequest::_runAttempts() {
  RunLoop& main = RunLoop::main();
  KVLogTrace(SHHTTPRequest, "Started (%s)", description().c_str());
  const int attempts = std::max(1, numberOfAttempts());

  auto canceling = [this] {
    KVLogTrace(SHHTTPRequest, "Canceling (%s)", description().c_str());
    _finish();
  };

  for (int n = 1; n <= attempts; ++n) {
    if (n > 1) {
      double pause = std::pow(1.6, n - 2);
      KVLogTrace(SHHTTPRequest, "Delaying %2.1f (%s)", pause, description().c_str());
      KVHTTPRetryPause::processDefault().get().pause(tollan::seconds(pause));
    }
    if (isCancelled())
      return canceling();
    if (n > 1)
      _rebuildRequest();

    KVHTTPTransportResponse response;
    bool refused = false;
    KVHTTPTransportRequest req;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      req = req_.value_or(KVHTTPTransportRequest{});
      // A full URL on any other scheme would send the request, and maybe its token, in the clear.
      refused = !req.url.empty() && !hasHTTPSScheme(req.url);
    }
    if (req.url.empty() || refused) {
      if (refused && !refusalLogged_) {
        refusalLogged_ = true;
        KVLogError(SHHTTPRequest, "Refusing a URL that is not https (%s)", description().c_str());
      }
      response.failure = KVHTTPTransportFailure::Other;
      response.failureNumber = 3;  // libcurl's "URL using bad/illegal format or missing URL"
      response.failureText = refused ? "Unsupported protocol" : "No URL";
    } else {
      response = tollan::KVHTTPTransportSend(req);
    }
    responseStatus_ = response.status;
    responseBody_ = std::move(response.body);
    response.body.clear();

    if (isCancelled())
      return canceling();

    const bool failed = response.failure != KVHTTPTransportFailure::None;
    bool valid = false;
    if (!failed) {
      main.postAndWait([this, &valid] {
        if (isCancelled()) {
          valid = false;
        } else if (responseBody_.find(kErrorPageMarker) != std::string::npos) {
          KVLogError(SHHTTPRequest, "--- ERROR 500 --- (%s)", description().c_str());
          valid = false;
        } else if (!validationBlock_()) {
          KVLogTrace(SHHTTPRequest, "Output not valid (%s)", description().c_str());
          valid = false;
        } else {
          valid = true;
        }
      });
    }
    if (!failed && valid && responseStatus_ < 400) {
      main.postAndWait([this] {
        if (isCancelled())
          return;
        KVLogTrace(SHHTTPRequest, "Succeeded (%s)", description().c_str());
        completionBlock_(KVHTTPRequestErrorNone);
      });
      return _finish();
    }
    if (isCancelled())
      return canceling();
    KVLogTrace(SHHTTPRequest, "Error %i (%s)", response.failureNumber, description().c_str());
    if (n == attempts) {
      _report(response, valid);
      return _finish();
    }
  }
}

void KVHTTPRequest::_report(const KVHTTPTransportResponse& response, bool valid) {
  int code;
  if (response.failure != KVHTTPTransportFailure::None) {
    switch (response.failure) {
      case KVHTTPTransportFailure::ConnectionFailure:
        code = KVHTTPRequestErrorConnectionFailure;
        break;
      case KVHTTPTransportFailure::TimedOut:
        code = KVHTTPRequestErrorTimedOut;
        break;
      case KVHTTPTransportFailure::Authentication:
        code = KVHTTPRequestErrorAuthentication;
        break;
      default:
        code = KVHTTPRequestErrorOther;
        break;
    }
    KVLogDebug(SHHTTPRequest, "Request error %i (%s) (%s) (%s)", code, description().c_str(),
               _scrub(response.failureText).c_str(), _scrub(response.underlyingText).c_str());
  } else if (!valid) {
    code = KVHTTPRequestErrorInvalidOutput;
    KVLogDebug(SHHTTPRequest, "Output validation failed (%s)", description().c_str());
  } else {
    code = responseStatus_ >= 500 ? KVHTTPRequestErrorServerStatus : KVHTTPRequestErrorClientStatus;
    KVLogDebug(SHHTTPRequest, "Server responded with code %i (%s)",
               static_cast<int>(responseStatus_), description().c_str());
  }
  RunLoop::main().postAndWait([this, code] {
    if (!isCancelled())
      completionBlock_(code);
  });
}

// The request lets go of itself on the main loop, after the current call chain there has
// returned, so its handlers and credential holder are never freed on a worker.
// The handlers go first: a handler that holds the request would otherwise keep it for ever.
void KVHTTPRequest::_finish() {
  RunLoop::main().post([self = std::move(self_)] {
    CompletionHandler completion = std::move(self->completionBlock_);
    ValidationHandler validation = std::move(self->validationBlock_);
  });
}

// ---- The answer ------------------------------------------------------------------------------

int KVHTTPRequest::responseCode() const {
  return static_cast<int>(responseStatus_);
}

bool KVHTTPRequest::responseOK() const {
  return responseStatus_ < 400;
}

const std::string& KVHTTPRequest::responseData() const {
  return responseBody_;
}

std::string KVHTTPRequest::responseString() const {
  return responseBody_;
}

std::string KVHTTPRequest::responseLogText() const {
  return KVHTTPResponseLogText(responseBody_);
}

nlohmann::json KVHTTPRequest::responseDictionary() const {
  return KVHTTPResponseDictionary(responseBody_);
}

nlohmann::json KVHTTPRequest::responseArray() const {
  return KVHTTPResponseArray(responseBody_);
}
