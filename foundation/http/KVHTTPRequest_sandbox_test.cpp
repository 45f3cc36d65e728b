// KVHTTPRequest against the fake service, inside the sandbox: the API host resolves to 127.0.0.1
// through the sandbox's /etc/hosts and the fake's certificate verifies against the sandbox's CA
// in the system store, so the request layer runs exactly as it does in the product. Outside the
// sandbox every case is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http/KVHTTPRequest.h"
#include "foundation/http/testing/FakeRetryPause.h"
#include "foundation/http/testing/SandboxRequestLayer.h"
#include "foundation/logging/KVLog.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/fake_service/FakeService.h"
#include "testing/loop/ScopedMainLoop.h"
#include "testing/sandbox/SandboxSupport.h"

namespace {

using tollan::RunLoop;
using tollan::SystemLogCapture;
using tollan::fake::FakeAnswer;
using tollan::fake::FakeResponse;
using tollan::fake::FakeService;
using namespace std::chrono_literals;

// The '+', '/' and '=' have a meaning of their own in a query, so the token comes back equal to
// this value only if it was percent-encoded on the way out.
constexpr const char* kToken = "s3cr3t-T0ken+/=";
// Basic authentication joins name and password with a colon, so the colon in here checks that the
// pair is still split at the first one.
constexpr const char* kPassword = "pa55 w:rd&x";

// Adds the same parameter each time the request is built. Since a repeated name replaces its value
// in place, a retried request still carries one token.
class TokenHolder : public KVHTTPCredentialHolder {
 public:
  void authenticateRequest(KVHTTPRequest& request) override {
    request.addQueryParameter("token", kToken);
  }
};

// Owns the loop, the log capture, the fake service and the recorded pauses that the cases share.
// The test body is the main thread: handlers run only while it drives the loop, as run() does.
class KVHTTPRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tollan::sandbox::isInside())
      GTEST_SKIP() << tollan::sandbox::kSkipReason;
    // Held in an optional so that the request layer is set up inside the sandbox alone; a skipped
    // case never constructs it.
    requests_.emplace(loop, pause_);
    service = std::make_unique<FakeService>(tollan::sandbox::serviceOptions());
    std::string error;
    ASSERT_TRUE(service->start(&error)) << error;
  }

  // GoogleTest calls this after a skipped SetUp() too, when neither the service nor the request
  // layer exists.
  void TearDown() override {
    if (!tollan::sandbox::isInside())
      return;
    service.reset();
    requests_.reset();
  }

  struct Outcome {
    // A list rather than one code, so that comparing it with a single-element vector also catches
    // a completion handler that was called twice or not at all.
    std::vector<int> codes;
    // Stays true when no handler runs, so it proves something only together with the check of
    // codes.
    bool onMainThread = true;
  };

  // Starts the request and runs the main loop until the request has let go of itself.
  // The caller hands its reference over, so the request's end is seen as it letting go of itself.
  Outcome run(std::shared_ptr<KVHTTPRequest> request,
              std::function<bool(KVHTTPRequest&)> validation = nullptr,
              std::function<void(KVHTTPRequest&)> atCompletion = nullptr) {
    Outcome outcome;
    // The weak pointer shows when the request is gone without prolonging its life. The handlers
    // take the raw pointer because the request stores them: a shared pointer in there would form a
    // cycle. It is valid inside them, since a started request owns itself until it ends.
    std::weak_ptr<KVHTTPRequest> weak = request;
    KVHTTPRequest* raw = request.get();
    request->startWithCompletionHandler(
        [&outcome, this, raw, atCompletion](int code) {
          outcome.codes.push_back(code);
          // The last moment at which a test can read the answer: once run() returns, the request
          // has been destroyed.
          if (atCompletion)
            atCompletion(*raw);
          outcome.onMainThread = outcome.onMainThread && loop.isCurrentThread();
        },
        validation ? KVHTTPRequest::ValidationHandler([&outcome, validation, raw, this] {
          outcome.onMainThread = outcome.onMainThread && loop.isCurrentThread();
          return validation(*raw);
        })
                   : nullptr);
    // Callers must move their reference in. With a copy left outside, the weak pointer would not
    // expire and the wait below would run its full 30 s and fail.
    request.reset();
    // The loop has to turn here, because the worker blocks until the main loop has run its
    // handlers.
    EXPECT_TRUE(loop.runUntil([&] { return weak.expired(); }, 30s));
    return outcome;
  }

  std::vector<double> recordedPauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses;
  }

  RunLoop loop;
  SystemLogCapture log;
  std::unique_ptr<FakeService> service;
  // Guards pauses, which a worker thread appends to while the test thread reads or clears it.
  std::mutex mutex_;
  std::vector<double> pauses;
  // Records the length and returns at once, so five attempts cost no waiting time. A test that
  // needs real or held pauses overrides the process default for its own scope.
  FakeRetryPause pause_{[this](tollan::Clock::Duration d) {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses.push_back(tollan::toSeconds(d));
  }};

 private:
  // Declared last and so destroyed first, before the loop and the pause object it was constructed
  // with.
  std::optional<SandboxRequestLayer> requests_;
};

// Checks the pauses before attempts 2 to 5: 1.6^0 = 1, 1.6^1 = 1.6, 1.6^2 = 2.56 and 1.6^3 =
// 4.096. The table has four entries, so count must not exceed 4. A wrong size leaves this function
// before the loop can index past the end of actual.
void expectPauses(const std::vector<double>& actual, size_t count) {
  const double expected[] = {1.0, 1.6, 2.56, 4.096};
  ASSERT_EQ(actual.size(), count);
  for (size_t i = 0; i < count; ++i)
    EXPECT_NEAR(actual[i], expected[i], 1e-9) << "pause " << i;
}

// How each kind of answer ends, with the default five attempts unless said.
TEST_F(KVHTTPRequestTest, AnswersEndWithTheirCodes) {
  struct Case {
    const char* name;
    // The number beside each answer is how many requests it serves, with 0 for all that follow:
    // {500, 2} then {200, 0} makes the third attempt succeed.
    std::vector<FakeAnswer> answers;
    // What the validation handler returns. True does not guarantee success, as the error page
    // shows, and false turns a 403 into InvalidOutput instead of ClientStatus.
    bool validationAnswer;
    int attempts;
    int code;
    size_t requests;
  };
  // Failures are retried whatever their kind, 401 and 404 included, and yield one code at the end.
  // For "500 twice, then 200" that means three requests, pauses of 1.0 and 1.6 s, and the code of
  // the third attempt, None.
  const Case cases[] = {
      {"ok", {{FakeResponse::json({{"a", 1}}), 0}}, true, 5, KVHTTPRequestErrorNone, 1},
      {"error page with 200",
       {{FakeResponse::errorPage(200), 0}},
       true,
       5,
       KVHTTPRequestErrorInvalidOutput,
       5},
      {"404", {{FakeResponse::withStatus(404), 0}}, true, 5, KVHTTPRequestErrorClientStatus, 5},
      {"503", {{FakeResponse::withStatus(503), 0}}, true, 5, KVHTTPRequestErrorServerStatus, 5},
      {"403 failing validation",
       {{FakeResponse::withStatus(403), 0}},
       false,
       5,
       KVHTTPRequestErrorInvalidOutput,
       5},
      {"500 twice, then 200",
       {{FakeResponse::withStatus(500), 2}, {FakeResponse::json({}), 0}},
       true,
       5,
       KVHTTPRequestErrorNone,
       3},
      {"401", {{FakeResponse::withStatus(401), 0}}, true, 5, KVHTTPRequestErrorAuthentication, 5},
      {"dropped connection",
       {{FakeResponse::dropped(), 0}},
       true,
       5,
       KVHTTPRequestErrorConnectionFailure,
       5},
      {"one attempt",
       {{FakeResponse::withStatus(503), 0}},
       true,
       1,
       KVHTTPRequestErrorServerStatus,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one service and one list of pauses. Without clearing both, the second case
    // would count 1 + 5 requests instead of 5.
    service->clearRequests();
    service->script("GET", "thing.json", c.answers);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pauses.clear();
    }
    auto request = KVHTTPRequest::GETRequestWithPath("thing.json", nullptr);
    request->setNumberOfAttempts(c.attempts);
    bool answer = c.validationAnswer;
    Outcome outcome = run(std::move(request), [answer](KVHTTPRequest&) { return answer; });
    EXPECT_EQ(outcome.codes, std::vector<int>{c.code});
    EXPECT_TRUE(outcome.onMainThread);
    EXPECT_EQ(service->requests("GET", "thing.json").size(), c.requests);
    // Pauses lie between attempts, none before the first or after the last, so there is one fewer
    // than requests; the single-attempt case expects zero.
    expectPauses(recordedPauses(), c.requests - 1);
  }
  // Comes from the case that ends in success: a failed attempt is logged even when a later one
  // goes through.
  EXPECT_TRUE(log.contains("--- ERROR 500 --- (GET https://" + std::string(KVServiceAPIHost()) +
                           "/thing.json)"));
}

// Measured on the real clock, once: a server that is down costs the four pauses in full.
TEST_F(KVHTTPRequestTest, ServerDownGivesConnectionFailureOnceAfterFourPauses) {
  service->stop();
  std::vector<std::chrono::steady_clock::time_point> pauseStarts;
  // Records into the fixture's list and then really sleeps. The lock is released before the sleep,
  // so it is not held for seconds.
  FakeRetryPause sleeping([&](tollan::Clock::Duration d) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pauses.push_back(tollan::toSeconds(d));
    }
    std::this_thread::sleep_for(d);
  });
  // Declared after the pause object it installs, so the override is undone before that object is
  // destroyed.
  tollan::ScopedOverride<KVHTTPRetryPause> useSleeping(KVHTTPRetryPause::processDefault(),
                                                       sleeping);
  auto started = std::chrono::steady_clock::now();
  Outcome outcome = run(KVHTTPRequest::GETRequestWithPath("alarm_systems.json", nullptr));
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(outcome.codes, std::vector<int>{KVHTTPRequestErrorConnectionFailure});
  expectPauses(recordedPauses(), 4);
  // The sum of the pauses: 1.0 + 1.6 + 2.56 + 4.096 = 9.256 s. The 3 s of slack cover the attempts
  // themselves and are still less than a fifth pause, which would add 1.6^4, about 6.55 s.
  EXPECT_GE(elapsed, 9.256);
  EXPECT_LT(elapsed, 9.256 + 3.0);
  // The log rounds to one decimal, so 2.56 appears as 2.6 and 4.096 as 4.1.
  for (const char* line : {"Delaying 1.0", "Delaying 1.6", "Delaying 2.6", "Delaying 4.1"})
    EXPECT_TRUE(log.contains(line)) << line;
  EXPECT_TRUE(log.contains("Request error 3 (GET https://"));
}

TEST_F(KVHTTPRequestTest, CancelDuringAPauseEndsSilently) {
  service->script("GET", "thing.json", {{FakeResponse::withStatus(503), 0}});
  std::mutex m;
  std::condition_variable cv;
  bool paused = false, released = false;
  // Holds the worker inside its first pause, so that cancel() is certain to fall between attempts
  // one and two and not to race with either.
  FakeRetryPause held([&](tollan::Clock::Duration) {
    std::unique_lock<std::mutex> lock(m);
    paused = true;
    cv.notify_all();
    // The predicate covers spurious wake-ups and the case where released is set before the wait
    // begins.
    cv.wait(lock, [&] { return released; });
  });
  tollan::ScopedOverride<KVHTTPRetryPause> useHeld(KVHTTPRetryPause::processDefault(), held);
  auto request = KVHTTPRequest::GETRequestWithPath("thing.json", nullptr);
  std::weak_ptr<KVHTTPRequest> weak = request;
  int calls = 0;
  request->startWithCompletionHandler([&](int) { ++calls; },
                                      [&] {
                                        ++calls;
                                        return true;
                                      });
  // Waiting on the condition variable here would deadlock: before it pauses, the worker needs the
  // main loop to run the validation handler.
  ASSERT_TRUE(loop.runUntil(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return paused;
      },
      10s));
  // The validation of the first answer ran; from here on nothing may be called.
  calls = 0;
  request->cancel();
  EXPECT_TRUE(request->isCancelled());
  // The request lives on through its own reference. Dropping this one lets the weak pointer show
  // that a cancelled request also lets go of itself.
  request.reset();
  {
    std::lock_guard<std::mutex> lock(m);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(loop.runUntil([&] { return weak.expired(); }, 10s));
  EXPECT_EQ(calls, 0);
  // One request in total: the second attempt did not start after the pause ended.
  EXPECT_EQ(service->requests().size(), 1u);
  EXPECT_TRUE(log.contains("Canceling (GET https://"));
}

TEST_F(KVHTTPRequestTest, ParametersFollowQuestionMarkOrAmpersand) {
  std::string host = KVServiceAPIHost();
  service->script("GET", "alarm_systems.json", {{FakeResponse::json({}), 0}});
  service->script("GET", "upload", {{FakeResponse::json({}), 0}});
  auto onPath = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", nullptr);
  onPath->addQueryParameter("a", "1");
  auto onURL = KVHTTPRequest::GETRequestWithURL("https://" + host + "/upload?sig=abc", nullptr);
  onURL->addQueryParameter("a", "1");
  // Run one after the other, since two requests started together could land on different workers
  // and arrive in either order.
  run(std::move(onPath));
  run(std::move(onURL));
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/alarm_systems.json?a=1");
  EXPECT_EQ(requests[1].target, "/upload?sig=abc&a=1");
}

TEST_F(KVHTTPRequestTest, QueryValuesArriveUnchangedAfterDecoding) {
  // Left unencoded, '&' would split the value, '#' would cut the URL off, '+' could be read as a
  // space and '%' as the start of an escape. The bytes in the middle are UTF-8 letters outside
  // ASCII.
  const std::string value = "a&b#c=d e \xC3\xBC\xC3\xA9\xC3\x9F+%";
  service->script("GET", "thing.json", {{FakeResponse::json({}), 0}});
  auto request = KVHTTPRequest::GETRequestWithPath("thing.json", nullptr);
  request->addQueryParameter("first", value);
  request->addQueryParameter("na me", "x");
  run(std::move(request));
  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "thing.json");
  ASSERT_EQ(requests[0].queryItems.size(), 2u);
  EXPECT_EQ(requests[0].queryItems[0], std::make_pair(std::string("first"), value));
  EXPECT_EQ(requests[0].queryItems[1], std::make_pair(std::string("na me"), std::string("x")));
}

// An answer past the body limit is a failure of the request, with its own text, and leaves no
// body behind; it is retried like any other failure.
TEST_F(KVHTTPRequestTest, AnAnswerPastTheBodyLimitFailsTheRequest) {
  // 20 MiB is 20971520 bytes, above the limit of 16777216. Sent chunked, the body has no announced
  // length, so the excess shows only while it is being received.
  FakeResponse big = FakeResponse::withStatus(200, std::string(20 * 1024 * 1024, 'x'));
  big.contentType = "text/plain";
  big.chunked = true;
  service->script("GET", "alarm_systems.json", {{big, 0}});
  auto request = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", nullptr);
  request->setNumberOfAttempts(2);
  // Must stay false: an attempt whose body was given up is not offered for validation, and its
  // status of 200 does not count as success.
  bool validated = false;
  Outcome outcome = run(
      std::move(request),
      [&validated](KVHTTPRequest&) {
        validated = true;
        return true;
      },
      [](KVHTTPRequest& r) { EXPECT_TRUE(r.responseData().empty()); });
  EXPECT_EQ(outcome.codes, std::vector<int>{KVHTTPRequestErrorOther});
  EXPECT_FALSE(validated);
  EXPECT_EQ(service->requests("GET", "alarm_systems.json").size(), 2u);
  EXPECT_TRUE(log.contains("Request error 6 (GET https://" + std::string(KVServiceAPIHost()) +
                           "/alarm_systems.json) (The answer's body is larger than 16777216 "
                           "bytes)"));
}

TEST_F(KVHTTPRequestTest, ResponseBodyAsDictionaryOrArray) {
  struct Case {
    const char* body;
    bool dictionary;
    bool array;
  };
  const Case cases[] = {
      {"null", false, false},     {"{\"a\":1}", true, false}, {"[1,2]", false, true},
      {"not json", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service->script("GET", "thing.json", {{FakeResponse::withStatus(200, c.body), 0}});
    // The checks run in the completion handler because the request no longer exists after run().
    run(KVHTTPRequest::GETRequestWithPath("thing.json", nullptr), nullptr, [&c](KVHTTPRequest& r) {
      EXPECT_EQ(r.responseCode(), 200);
      EXPECT_TRUE(r.responseOK());
      EXPECT_EQ(r.responseString(), c.body);
      EXPECT_EQ(r.responseDictionary().is_object(), c.dictionary);
      EXPECT_EQ(r.responseArray().is_array(), c.array);
      // A body of the other kind gives JSON null, not an empty object: "[1,2]" has a null
      // dictionary.
      EXPECT_EQ(r.responseDictionary().is_null(), !c.dictionary);
    });
  }
}

TEST_F(KVHTTPRequestTest, CertificateForAnotherHostIsATransportFailure) {
  ASSERT_TRUE(service->useCertificate(tollan::sandbox::certificateFolder() + "/wrong-host.crt",
                                      tollan::sandbox::certificateFolder() + "/wrong-host.key"));
  auto request = KVHTTPRequest::GETRequestWithPath("thing.json", nullptr);
  request->setNumberOfAttempts(2);
  Outcome outcome = run(std::move(request));
  // A rejected certificate ends as Other, not ConnectionFailure, and since the handshake fails
  // first, the service records no request from either attempt.
  EXPECT_EQ(outcome.codes, std::vector<int>{KVHTTPRequestErrorOther});
  EXPECT_TRUE(service->requests().empty());
}

// What goes on the wire: methods, bodies, headers, fresh connections, and the secrets kept out of
// every log line.
TEST_F(KVHTTPRequestTest, WireFormAndSecrets) {
  // The single 500 is used up by the first POST, so the five requests below make six on the wire.
  service->script("*", "thing.json",
                  {{FakeResponse::withStatus(500), 1}, {FakeResponse::json({}), 0}});
  auto holder = std::make_shared<TokenHolder>();
  run(KVHTTPRequest::POSTRequestWithDictionary({{"sensor", {{"location", "Desk"}}}}, "thing.json",
                                               holder));
  // The length is given because the data begins with a zero byte, at which a plain C string would
  // end.
  run(KVHTTPRequest::PUTRequestWithData(std::string("\x00\x01raw", 5), "thing.json", nullptr));
  auto signIn = KVHTTPRequest::GETRequestWithPath("thing.json", nullptr);
  signIn->setUsername("ann@example.com", kPassword);
  run(std::move(signIn));
  // DELETE has no factory function of its own, so the request is put together by hand.
  auto remove = KVHTTPRequest::create();
  remove->setPath("thing.json");
  remove->setMethod(KVHTTPRequestMethodDELETE);
  run(std::move(remove));
  auto bodiless = KVHTTPRequest::POSTRequestWithPath("thing.json", holder);
  run(std::move(bodiless));

  auto r = service->requests();
  ASSERT_EQ(r.size(), 6u);
  // The first POST was answered 500 and tried again on a new connection, the token added anew.
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[1].method, "POST");
  EXPECT_NE(r[0].connection, r[1].connection);
  EXPECT_EQ(r[1].queryValue("token"), kToken);
  EXPECT_EQ(r[1].header("Content-Type"), "application/json");
  EXPECT_EQ(r[1].body, "{\"sensor\":{\"location\":\"Desk\"}}");
  EXPECT_EQ(r[2].method, "PUT");
  EXPECT_EQ(r[2].body, std::string("\x00\x01raw", 5));
  EXPECT_FALSE(r[2].header("Content-Type"));
  EXPECT_FALSE(r[2].header("Expect"));
  EXPECT_EQ(r[3].basicAuth(),
            std::make_pair(std::string("ann@example.com"), std::string(kPassword)));
  // The name and password travel in the header and leave no trace in the URL.
  EXPECT_EQ(r[3].query, "");
  EXPECT_EQ(r[4].method, "DELETE");
  EXPECT_EQ(r[5].method, "POST");
  EXPECT_EQ(r[5].header("Content-Length"), "0");
  for (const auto& request : r) {
    EXPECT_FALSE(request.header("Cookie"));
    EXPECT_EQ(request.serverName, KVServiceAPIHost());
  }
  // As many connections as requests: none is reused, neither for a retry nor by a later request.
  EXPECT_EQ(service->connectionCount(), 6u);

  // Without any lines the loop below would pass having checked nothing.
  ASSERT_FALSE(log.lines().empty());
  for (const std::string& line : log.lines()) {
    // Searches for the leading letters and digits, which percent-encoding leaves unchanged, so an
    // encoded token or password would be found as well.
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
  }
  EXPECT_TRUE(log.contains("token=[...]"));
}

// A non-https URL is refused before anything is sent.
TEST_F(KVHTTPRequestTest, NonHTTPSURLEndsWithOtherFailure) {
  for (const char* url : {"http://api.tollan.example/thing.json", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(url);
    auto request = KVHTTPRequest::GETRequestWithURL(url, std::make_shared<TokenHolder>());
    request->setNumberOfAttempts(2);
    Outcome outcome = run(std::move(request));
    EXPECT_EQ(outcome.codes, std::vector<int>{KVHTTPRequestErrorOther});
  }
  EXPECT_EQ(service->requestCount(), 0u);
  // Two requests with two attempts each make four refusals but two log lines, because a request
  // logs its refusal once.
  EXPECT_EQ(log.count("Refusing a URL that is not https"), 2u);
}

}  // namespace
