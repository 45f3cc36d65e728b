// Sign-in against the fake service: the order of the two requests, where the password travels,
// and how each kind of answer ends.
#include "foundation/account/SNTokenRequest.h"

#include <gtest/gtest.h>

#include "foundation/account/SNAccountSandboxTest.h"

namespace tollan::account::test {
namespace {

using fake::FakeAnswer;
using fake::FakeResponse;
using namespace std::chrono_literals;

struct Recorder : SNTokenRequestDelegate {
  void tokenRequestDidReceiveToken(SNTokenRequest&,
                                   const std::string& t,
                                   const std::string& username) override {
    calls.push_back("token for " + username);
    token = t;
  }
  void tokenRequestCouldNotReceiveTokenForUser(const std::string& username, int error) override {
    calls.push_back("failure " + std::to_string(error) + " for " + username);
  }
  std::vector<std::string> calls;
  std::string token;
};

class SNTokenRequestTest : public SNAccountSandboxTest {
 protected:
  void SetUp() override {
    SNAccountSandboxTest::SetUp();
    if (service)
      service->addAccount({kEmail, kPassword, kToken});
  }
};

FakeResponse stalled() {
  FakeResponse r = FakeResponse::json({{"token", "late"}});
  r.delay = 2s;
  return r;
}

TEST_F(SNTokenRequestTest, SignInEndsWithOneReport) {
  const std::string email = kEmail;
  struct Case {
    const char* name;
    std::string password;
    std::vector<FakeAnswer> logout;  // scripted; empty: the service's own answer
    std::vector<FakeAnswer> users;
    std::chrono::milliseconds timeOut;
    std::string call;
    size_t usersRequests;
    const char* logLine;
  };
  const Case cases[] = {
      {"known account", kPassword, {}, {}, 0ms, "token for " + email, 1, "Requesting token..."},
      {"logout failing does not stop the sign-in",
       kPassword,
       {{FakeResponse::withStatus(500), 0}},
       {},
       0ms,
       "token for " + email,
       1,
       "Logging out failed (4)"},
      {"200 with the token under another key",
       kPassword,
       {},
       {{FakeResponse::json({{"email", kEmail}, {"auth_token", kToken}}), 0}},
       0ms,
       "failure 1 for " + email,
       1,
       "Token request finished, but no token in response: keys: auth_token, email"},
      {"200 with a token that is not text",
       kPassword,
       {},
       {{FakeResponse::json({{"token", {{"value", kToken}}}}), 0}},
       0ms,
       "failure 1 for " + email,
       1,
       "Token request finished, but no token in response: keys: token"},
      {"200 with an empty token",
       kPassword,
       {},
       {{FakeResponse::json({{"token", ""}}), 0}},
       0ms,
       "failure 1 for " + email,
       1,
       "Token request finished, but no token in response: keys: token"},
      {"200 that is not JSON",
       kPassword,
       {},
       {{FakeResponse::withStatus(200, std::string("token=") + kToken), 0}},
       0ms,
       "failure 1 for " + email,
       1,
       "Token request finished, but no token in response: 22 bytes, not JSON"},
      {"401", "Wr0ngPa55!", {}, {}, 0ms, "failure 1 for " + email, 5, "Token request failed (2)"},
      {"time-out",
       kPassword,
       {},
       {{stalled(), 0}},
       300ms,
       "failure 0 for " + email,
       5,
       "Token request failed (1)"},
      {"503",
       kPassword,
       {},
       {{FakeResponse::withStatus(503), 0}},
       0ms,
       "failure 0 for " + email,
       5,
       "Token request failed (4)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clearScripts();
    service->clearRequests();
    if (!c.logout.empty())
      service->script("GET", "logout", c.logout);
    if (!c.users.empty())
      service->script("GET", "users.json", c.users);
    setRequestTimeOut(c.timeOut);

    Recorder recorder;
    auto request = SNTokenRequest::create();
    request->setDelegate(&recorder);
    request->requestTokenWithUsername(kEmail, c.password);
    runUntilReleased(request);

    EXPECT_EQ(recorder.calls, std::vector<std::string>{c.call});
    if (c.call.rfind("token", 0) == 0) {
      EXPECT_EQ(recorder.token, kToken);
    }
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    EXPECT_TRUE(logged("Logging out..."));
    EXPECT_FALSE(logged(c.password));

    // "logout" first, every attempt of it before "users.json"; the password only in the header.
    auto requests = service->requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front().path, "logout");
    EXPECT_EQ(requests.back().path, "users.json");
    EXPECT_EQ(service->requests("GET", "users.json").size(), c.usersRequests);
    bool sawUsers = false;
    for (const auto& r : requests) {
      sawUsers = sawUsers || r.path == "users.json";
      EXPECT_FALSE(sawUsers && r.path == "logout") << "logout after users.json";
      EXPECT_EQ(r.basicAuth(), std::make_pair(email, c.password));
      EXPECT_EQ(r.query, "");
      EXPECT_EQ(r.body.find(c.password), std::string::npos);
      for (const auto& [name, value] : r.headers) {
        if (name != "Authorization") {
          EXPECT_EQ(value.find(c.password), std::string::npos) << name;
        }
      }
    }
  }
  setRequestTimeOut(0ms);
}

}  // namespace
}  // namespace tollan::account::test
