// KVHTTPRequest without a network: how it forms URLs and descriptions, and how it runs attempts
// that fail before anything is sent. The cases against a server are in
// KVHTTPRequest_sandbox_test.cpp.
#include "foundation/http/KVHTTPRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http/testing/FakeRetryPause.h"
#include "foundation/logging/KVLog.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "platform/thread/Thread.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using tollan::RunLoop;
using tollan::SystemLogCapture;
using namespace std::chrono_literals;

// The overrides sit in optionals so that each is put in place in SetUp and taken back in TearDown,
// in reverse order, before the objects they refer to are destroyed.
class KVHTTPRequestTest : public ::testing::Test {
 protected:
  // The cases count lines in `log`, so the channels have to be opened first: components start at
  // level 0, which admits nothing. The pause is replaced as well, or the waits between attempts
  // would be real.
  void SetUp() override {
    mainLoop_.emplace(loop);
    KVLogSetLevel("*", KVLogLevelTrace);
    KVHTTPRequest::setBaseURL("api.test.example");
    usePause_.emplace(KVHTTPRetryPause::processDefault(), pause_);
  }
  void TearDown() override {
    usePause_.reset();
    KVHTTPRequest::setBaseURL("");
    KVLogSetLevel("*", KVLogLevelOff);
    mainLoop_.reset();
  }

  // Returns the codes the handler got, so comparing with a one-element vector also catches a
  // second call. Callers move their pointer in: a copy kept outside would stop the weak pointer
  // from expiring, and the wait would fail after 10 s. The loop has to turn meanwhile, as a plain
  // block here would hold up whatever is posted to it.
  std::vector<int> run(std::shared_ptr<KVHTTPRequest> request) {
    std::vector<int> codes;
    std::weak_ptr<KVHTTPRequest> weak = request;
    request->startWithCompletionHandler([&codes](int code) { codes.push_back(code); });
    request.reset();
    EXPECT_TRUE(loop.runUntil([&] { return weak.expired(); }, 10s));
    return codes;
  }

  // Locks because the pauses are recorded on the request's worker threads while the test reads
  // from its own.
  size_t pauseCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_.size();
  }

  RunLoop loop;
  SystemLogCapture log;

 private:
  std::mutex mutex_;
  std::vector<double> pauses_;
  // Notes each pause in seconds and returns at once. It is declared after the mutex and the vector
  // its lambda uses, so it is destroyed before them.
  FakeRetryPause pause_{[this](tollan::Clock::Duration d) {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.push_back(tollan::toSeconds(d));
  }};
  std::optional<tollan::ScopedOverride<KVHTTPRetryPause>> usePause_;
  std::optional<tollan::ScopedMainLoop> mainLoop_;
};

// Tokens of 1, 7 and 300 characters must all give the same text, so the mask does not tell the
// length. The one with an ampersand shows that the mask does not stop at a separator inside the
// value.
TEST_F(KVHTTPRequestTest, DescriptionMasksTheTokenWhateverItsLength) {
  for (std::string token : {std::string("x"), std::string("abc&def"), std::string(300, 'T')}) {
    auto request = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", nullptr);
    request->addQueryParameter("a", "1");
    request->addQueryParameter("token", token);
    EXPECT_EQ(request->description(),
              "GET https://api.test.example/alarm_systems.json?a=1&token=[...]");
  }
  // A token that came inside a full URL is masked as well.
  auto request =
      KVHTTPRequest::PUTRequestWithDataURL("", "https://h.example/p?token=abc&b=2#f", nullptr);
  // Only the token's value is replaced; the parameter after it and the fragment stay readable.
  EXPECT_EQ(request->description(), "PUT https://h.example/p?token=[...]&b=2#f");
}

using KVHTTPRequestDeathTest = KVHTTPRequestTest;

TEST_F(KVHTTPRequestDeathTest, AStartOffTheMainThreadFailsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  auto request = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", nullptr);
  // EXPECT_DEATH runs the statement in a child process, so the failed check ends that process and
  // not the test program. The request belongs to the test's thread, which makes the new thread the
  // wrong one.
  EXPECT_DEATH(std::thread([&] { request->start(); }).join(),
               "KVHTTPRequest::start called on a thread other than its object's own");
#endif
}

// A name added twice keeps its first place and takes its last value, so `v` stays ahead of `n`. A
// parameter with an empty name or an empty value is left out.
TEST_F(KVHTTPRequestTest, QueryParametersAreEncodedReplacedAndEmptyOnesIgnored) {
  auto request = KVHTTPRequest::POSTRequestWithPath("sensors/4.json", nullptr);
  request->addQueryParameter("v", "a&b#c=d e\xC3\xBC");
  request->addQueryParameter("n", "1");
  request->addQueryParameter("v", "-._~");
  request->addQueryParameter("", "x");
  request->addQueryParameter("empty", "");
  EXPECT_EQ(request->description(), "POST https://api.test.example/sensors/4.json?v=-._~&n=1");
  // The URL already has a query, so the new parameter is joined with "&". A space becomes %20, not
  // "+", and the two UTF-8 bytes of the last letter are encoded one by one as %C3%BC.
  auto encoded = KVHTTPRequest::GETRequestWithURL("https://h.example/x?y=1", nullptr);
  encoded->addQueryParameter("v", "a&b#c=d e\xC3\xBC");
  EXPECT_EQ(encoded->description(), "GET https://h.example/x?y=1&v=a%26b%23c%3Dd%20e%C3%BC");
}

// Numbers outside 0 to 3 fall back to GET, tried here on both sides of the range with 4 and -1.
TEST_F(KVHTTPRequestTest, MethodsByNumber) {
  const std::pair<int, const char*> cases[] = {{0, "GET"},    {1, "POST"}, {2, "PUT"},
                                               {3, "DELETE"}, {4, "GET"},  {-1, "GET"}};
  for (const auto& [method, name] : cases) {
    auto request = KVHTTPRequest::GETRequestWithPath("p", nullptr);
    request->setMethod(method);
    EXPECT_EQ(request->description(), std::string(name) + " https://api.test.example/p");
  }
}

// A path set before the API host is dropped, and the request then fails on every attempt.
TEST_F(KVHTTPRequestTest, PathWithoutAPIHostEndsWithOtherFailure) {
  // The host has to be cleared before the request is made, since the path is resolved at creation:
  // the log line is expected before any attempt runs.
  KVHTTPRequest::setBaseURL("");
  auto request = KVHTTPRequest::GETRequestWithPath("alarm_systems.json", nullptr);
  EXPECT_TRUE(log.contains("No Base URL set!"));
  EXPECT_EQ(run(std::move(request)), std::vector<int>{KVHTTPRequestErrorOther});
  // Five attempts have four gaps between them: there is no pause after the last, while each
  // attempt logs its own error line.
  EXPECT_EQ(pauseCount(), 4u);
  EXPECT_EQ(log.count("Error 3 ("), 5u);
}

TEST_F(KVHTTPRequestTest, OneAttemptMakesNoPause) {
  KVHTTPRequest::setBaseURL("");
  // A request without a URL fails on every attempt, so the attempt count alone decides whether
  // there is a pause.
  auto request = KVHTTPRequest::create();
  request->setNumberOfAttempts(1);
  EXPECT_EQ(run(std::move(request)), std::vector<int>{KVHTTPRequestErrorOther});
  EXPECT_EQ(pauseCount(), 0u);
  // At least one attempt is made whatever the setting.
  request = KVHTTPRequest::create();
  request->setNumberOfAttempts(0);
  EXPECT_EQ(run(std::move(request)), std::vector<int>{KVHTTPRequestErrorOther});
  EXPECT_EQ(pauseCount(), 0u);
}

// The holder builds the first attempt on the starting thread and the later ones on a worker.
TEST_F(KVHTTPRequestTest, CredentialHolderRunsOnStarterThenOnWorker) {
  // Called once per attempt, on more than one thread, hence the mutex around the list of thread
  // names.
  struct Holder : KVHTTPCredentialHolder {
    void authenticateRequest(KVHTTPRequest& request) override {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(tollan::currentThreadName());
      request.addQueryParameter("token", "t");
    }
    std::mutex mutex;
    std::vector<std::string> threads;
  };
  tollan::setCurrentThreadName("test-main");
  auto holder = std::make_shared<Holder>();
  // The transport admits https only, so this address cannot succeed and all three attempts run
  // without a network.
  auto request = KVHTTPRequest::GETRequestWithURL("http://plain.example/", holder);
  request->setNumberOfAttempts(3);
  EXPECT_EQ(run(std::move(request)), std::vector<int>{KVHTTPRequestErrorOther});
  std::lock_guard<std::mutex> lock(holder->mutex);
  EXPECT_EQ(holder->threads,
            (std::vector<std::string>{"test-main", "com.kelvane.http", "com.kelvane.http"}));
}

// A handler that holds its own request must not keep it alive once it has ended.
TEST_F(KVHTTPRequestTest, RequestIsFreedAfterItEnds) {
  auto request = KVHTTPRequest::create();
  request->setNumberOfAttempts(1);
  std::weak_ptr<KVHTTPRequest> weak = request;
  int code = -1;
  // The captured pointer makes a cycle: the request holds the handler, which holds the request.
  // The weak pointer can expire only once the request has let go of its handler.
  request->startWithCompletionHandler([request, &code](int c) { code = c; });
  request.reset();
  EXPECT_TRUE(loop.runUntil([&] { return weak.expired(); }, 10s));
  EXPECT_EQ(code, KVHTTPRequestErrorOther);
}

}  // namespace
