// The push channel against the fake service's push endpoint inside the sandbox: real TLS with the
// test CA as the system store, the push host resolving to the fake on 127.0.0.1:443. The
// channel's run loop runs on a VirtualClock: runUntil() lets the I/O happen, advance() moves the
// keepalive and reconnect timers.
#include "daemon/core/KVPushService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "foundation/logging/KVLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/syslog/SystemLog.h"
#include "testing/fake_service/FakePushEndpoint.h"
#include "testing/fake_service/FakeService.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using tollan::seconds;
using tollan::fake::FakeAccount;
using tollan::fake::FakePushEndpoint;
using tollan::fake::FakeService;
using Events = std::vector<std::string>;

constexpr const char* kClientID = "com.kelvane.tollan.sensor.17";
constexpr const char* kToken = "Qx7TokenZ93kLm";

std::string certs() {
  const char* dir = std::getenv("TOLLAN_TEST_CERTS");
  return dir ? dir : "";
}

// What the channel reported, in order. Like the service connector, it releases the channel on
// a failure or an interruption, inside the report.
struct Recorder : KVPushServiceDelegate {
  Events events;
  std::function<void()> release;

  void pushServiceDidStart(KVPushService*) override { events.push_back("start"); }
  void pushServiceDidFailToStartWithError(KVPushService*, int error) override {
    events.push_back("fail " + std::to_string(error));
    if (release)
      release();
  }
  void pushServiceWasInterrupted(KVPushService*) override {
    events.push_back("interrupted");
    if (release)
      release();
  }
  void pushServiceDidReceiveNotificationWithPayload(KVPushService*,
                                                    const nlohmann::json& payload) override {
    events.push_back(payload.is_null() ? "notification nil" : "notification " + payload.dump());
  }
};

class KVPushServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOLLAN_SANDBOX") || certs().empty())
      GTEST_SKIP() << "needs the sandbox (testing/sandbox/run-in-sandbox)";
    mainLoop_.emplace(loop_);
    installed_ = true;
    KVLogSetLevel("*", KVLogLevelTrace);
    FakeService::Options options;
    options.port = 443;
    options.certificateFile = certs() + "/service.crt";
    options.keyFile = certs() + "/service.key";
    service_ = std::make_unique<FakeService>(options);
    FakeAccount account{"ann@example.com", "secret", kToken};
    account.alarmSystems = nlohmann::json::parse(
        R"([{"id": 5, "switch_status": 0, "sensors": [{"id": 17, "excluded": false}]}])");
    service_->addAccount(account);
    push_ = std::make_unique<FakePushEndpoint>(*service_);
    std::string error;
    ASSERT_TRUE(service_->start(&error)) << error;
    KVPushService::setHost(std::getenv("TOLLAN_SANDBOX_PUSH_HOST"));
    activityObserver_ = tollan::NotificationCenter::defaultCenter().addObserver(
        KVNetworkActivityDidOccurNotification, nullptr,
        [this](const tollan::Notification&) { ++activity_; });
    delegate_.release = [this] { channel_.reset(); };
  }

  void TearDown() override {
    channel_.reset();
    tollan::NotificationCenter::defaultCenter().removeObserver(activityObserver_);
    push_.reset();
    service_.reset();
    loop_.runPending();
    if (installed_)
      mainLoop_.reset();
  }

  bool waitFor(const std::function<bool()>& done, double limit = 5.0) {
    return loop_.runUntil(done, seconds(limit));
  }
  bool waitForEvents(size_t count) {
    return waitFor([&] { return delegate_.events.size() >= count; });
  }
  bool waitForLog(std::string_view text, size_t count = 1) {
    return waitFor([&] { return log_.count(text) >= count; });
  }
  // Lets the wire settle, for checks that nothing more arrives.
  void settle() { loop_.runFor(seconds(0.3)); }

  void open(std::string clientID = kClientID, std::string token = kToken) {
    channel_ = std::make_unique<KVPushService>(clientID, token, &delegate_);
    channel_->start();
  }
  void login() {
    open();
    ASSERT_TRUE(waitForEvents(1));
    ASSERT_EQ(delegate_.events, Events{"start"});
  }

  tollan::SystemLogCapture log_;
  tollan::VirtualClock clock_;
  tollan::RunLoop loop_{clock_};
  std::optional<tollan::ScopedMainLoop> mainLoop_;
  bool installed_ = false;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<FakePushEndpoint> push_;
  Recorder delegate_;
  std::unique_ptr<KVPushService> channel_;
  tollan::NotificationCenter::ObserverId activityObserver_ = 0;
  int activity_ = 0;
};

TEST_F(KVPushServiceTest, LoginIsAcceptedOrRefusedOnce) {
  struct Case {
    const char* name;
    std::string clientID;
    std::string token;
    std::string suffix;
    Events expected;
  };
  const Case cases[] = {
      {"accepted", kClientID, kToken, "", {"start"}},
      {"accepted with CR LF", kClientID, kToken, "\r\n", {"start"}},
      {"unknown token", kClientID, "NotTheToken", "", {"fail 3"}},
      {"sensor of no alarm system of the account",
       "com.kelvane.tollan.sensor.18",
       kToken,
       "\r\n",
       {"fail 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.events.clear();
    size_t before = push_->logins().size();
    push_->setAnswerSuffix(c.suffix);
    open(c.clientID, c.token);
    ASSERT_TRUE(waitForEvents(1));
    settle();
    EXPECT_EQ(delegate_.events, c.expected);
    ASSERT_EQ(push_->logins().size(), before + 1);
    EXPECT_EQ(push_->logins().back().clientID, c.clientID);
    EXPECT_EQ(push_->logins().back().credentials, c.token);
    if (c.expected.front() == "start") {
      EXPECT_TRUE(channel_->isAuthenticated());
      channel_.reset();
    } else {
      // Refused: the channel was released in the report, and the connection is closed.
      EXPECT_EQ(channel_, nullptr);
      EXPECT_TRUE(waitFor([&] { return push_->openConnectionCount() == 0; }));
    }
  }
}

TEST_F(KVPushServiceTest, OpeningHandshakeAndLoginOnTheWire) {
  login();
  const std::string host = KVPushService::host();
  ASSERT_EQ(push_->upgrades().size(), 1u);
  const FakePushEndpoint::Upgrade upgrade = push_->upgrades().front();
  EXPECT_EQ(upgrade.target, "/");
  EXPECT_EQ(upgrade.serverName, host);
  std::vector<std::string> names;
  for (const auto& [name, value] : upgrade.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.push_back(lower);
    if (lower == "host") {
      EXPECT_EQ(value, host);
    }
  }
  std::sort(names.begin(), names.end());
  // No subprotocol, no extension, no further header.
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(push_->received(), (std::vector<std::string>{kClientID, kToken}));

  // start() on an opened channel does nothing; stop() twice is harmless.
  channel_->start();
  settle();
  EXPECT_EQ(push_->connectionCount(), 1u);
  channel_->stop();
  channel_->stop();
  EXPECT_FALSE(channel_->isOpened());
  EXPECT_TRUE(waitFor([&] { return push_->openConnectionCount() == 0; }));
  EXPECT_EQ(delegate_.events, Events{"start"});

  // The token, or any part of it, never stands in a log line.
  EXPECT_TRUE(log_.contains(kClientID));
  const std::string token = kToken;
  for (const std::string& line : log_.lines())
    for (size_t i = 0; i + 4 <= token.size(); ++i)
      EXPECT_EQ(line.find(token.substr(i, 4)), std::string::npos) << line;
}

TEST_F(KVPushServiceTest, ReceivedMessagesAfterTheLogin) {
  login();
  struct Step {
    std::string text;
    bool binary;
    const char* event;  // what the delegate hears, or nullptr
    const char* log;    // what the log shows, or nullptr
  };
  const Step steps[] = {
      {"y", false, "notification nil", "Received notification"},
      {"y\r\n", false, "notification nil", nullptr},
      {"{\"action\":\"update\"}", false, "notification {\"action\":\"update\"}",
       "Received notification with payload"},
      {"[{\"a\":1},2]\n", false, "notification [{\"a\":1},2]", nullptr},
      {"Yes", false, nullptr, "Received unknown message: Yes"},
      {"{ text ]", false, nullptr, "Received unknown message: { text ]"},
      {"]", false, nullptr, "Received unknown message: ]"},
      {"", false, nullptr, "Received unknown message: "},
      {"one\nline\rmore", false, nullptr, "Received unknown message: one\\x0aline\\x0dmore"},
      // As long as a message may be, yet logged by its first 4 KiB and its length.
      {std::string(1024 * 1024, 'z'), false, nullptr,
       "Received unknown message: zzzz"},
      {"y", true, nullptr, nullptr},                               // binary: ignored
      {"yes", false, "start", "Socket authentication succeeded"},  // every "yes" is reported
  };
  Events expected{"start"};
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.text));
    size_t logged = step.log ? log_.count(step.log) : 0;
    ASSERT_TRUE(step.binary ? push_->sendBinary(step.text) : push_->send(step.text));
    if (step.event) {
      expected.push_back(step.event);
      ASSERT_TRUE(waitForEvents(expected.size()));
    }
    if (step.log) {
      ASSERT_TRUE(waitForLog(step.log, logged + 1));
    }
    if (!step.event && !step.log)
      settle();
    EXPECT_EQ(delegate_.events, expected);
  }
  EXPECT_TRUE(channel_->isAuthenticated());
  EXPECT_EQ(push_->openConnectionCount(), 1u);
  EXPECT_TRUE(log_.contains(std::string(4096, 'z') + "... (1048576 bytes in all)"));
  EXPECT_FALSE(log_.contains(std::string(4097, 'z')));
}

TEST_F(KVPushServiceTest, KeepaliveEvery45SecondsWithA30SecondEchoLimit) {
  login();
  channel_->start();  // nothing: already opened
  loop_.advance(seconds(44.9));
  settle();
  EXPECT_EQ(push_->keepaliveCount(), 0u);
  loop_.advance(seconds(0.1));
  ASSERT_TRUE(waitFor([&] { return push_->keepaliveCount() == 1 && activity_ == 1; }));
  // Echoed: the limit passes without effect, and the cycle keeps its period.
  loop_.advance(seconds(44.9));
  settle();
  EXPECT_EQ(push_->keepaliveCount(), 1u);
  EXPECT_EQ(delegate_.events, Events{"start"});
  loop_.advance(seconds(0.1));
  ASSERT_TRUE(waitFor([&] { return push_->keepaliveCount() == 2 && activity_ == 2; }));

  push_->setEchoesKeepalive(false);
  loop_.advance(seconds(45));
  ASSERT_TRUE(waitFor([&] { return push_->keepaliveCount() == 3; }));
  loop_.advance(seconds(29.9));
  settle();
  EXPECT_EQ(delegate_.events, Events{"start"});
  loop_.advance(seconds(0.1));
  EXPECT_EQ(delegate_.events, (Events{"start", "interrupted"}));
  EXPECT_EQ(channel_, nullptr);
  EXPECT_TRUE(log_.contains("Did not receive keepalive echo in time"));
  EXPECT_TRUE(waitFor([&] { return push_->openConnectionCount() == 0; }));
  EXPECT_EQ(activity_, 2);
}

// The delays that the channel draws after srandom(seed), in order.
std::vector<double> reconnectDelays(unsigned seed, int count) {
  srandom(seed);
  std::vector<double> delays;
  for (int i = 0; i < count; ++i)
    delays.push_back(static_cast<float>(random()) * 15.0 / 2147483648.0);
  srandom(seed);
  return delays;
}

TEST_F(KVPushServiceTest, TwoReconnectRequestsGiveTwoSilentRestarts) {
  login();
  const std::vector<double> delays = reconnectDelays(7, 2);
  ASSERT_TRUE(push_->send("r"));
  ASSERT_TRUE(push_->send("r\n"));
  ASSERT_TRUE(waitForLog("Received remote reconnect request", 2));
  char line[80];
  std::snprintf(line, sizeof line, "will execute in %fs", delays[0]);
  EXPECT_TRUE(log_.contains(line)) << line;
  const double first = std::min(delays[0], delays[1]);
  const double second = std::max(delays[0], delays[1]);
  ASSERT_GT(second - first, 0.2);

  // Until the first restart the old connection stays in use.
  loop_.advance(seconds(first - 0.05));
  settle();
  EXPECT_EQ(push_->connectionCount(), 1u);
  ASSERT_TRUE(push_->send("y"));
  ASSERT_TRUE(waitForEvents(2));

  loop_.advance(seconds(0.1));
  ASSERT_TRUE(waitForEvents(3));
  EXPECT_EQ(push_->connectionCount(), 2u);
  loop_.advance(seconds(second - first));
  ASSERT_TRUE(waitForEvents(4));
  EXPECT_EQ(delegate_.events, (Events{"start", "notification nil", "start", "start"}));
  EXPECT_EQ(push_->connectionCount(), 3u);
  EXPECT_EQ(push_->logins().size(), 3u);
  EXPECT_TRUE(waitFor([&] { return push_->openConnectionCount() == 1; }));
}

TEST_F(KVPushServiceTest, FailureAfterASilentRestartBeforeTheLoginIsFailureZero) {
  login();
  const double delay = reconnectDelays(11, 1)[0];
  push_->setAnswersLogin(false);
  ASSERT_TRUE(push_->send("r"));
  ASSERT_TRUE(waitForLog("Received remote reconnect request"));
  loop_.advance(seconds(delay + 0.01));
  ASSERT_TRUE(waitFor([&] { return push_->logins().size() == 2; }));
  EXPECT_FALSE(channel_->isAuthenticated());
  ASSERT_TRUE(push_->drop());
  ASSERT_TRUE(waitForEvents(2));
  settle();
  EXPECT_EQ(delegate_.events, (Events{"start", "fail 0"}));
}

TEST_F(KVPushServiceTest, ConnectionLostBeforeAndAfterTheLogin) {
  enum Loss { kClose, kDrop, kNotUTF8, kTooLong };
  struct Case {
    const char* name;
    bool loggedIn;
    Loss loss;
    const char* event;
    const char* log;  // nullptr: no line of the channel's own
  };
  const Case cases[] = {
      {"peer close before the login", false, kClose, "fail 0", nullptr},
      {"dropped before the login", false, kDrop, "fail 0", nullptr},
      {"peer close after the login", true, kClose, "interrupted", "Socket was closed by peer"},
      {"dropped after the login", true, kDrop, "interrupted", "Socket was closed by peer"},
      {"text that is not UTF-8", true, kNotUTF8, "interrupted", "Socket connection failed ("},
      // One message past the limit ends the connection before it is held whole.
      {"a message past 1 MiB", true, kTooLong, "interrupted", "Socket connection failed ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate_.events.clear();
    log_.clear();
    size_t logins = push_->logins().size();
    push_->setAnswersLogin(c.loggedIn);
    open();
    ASSERT_TRUE(waitFor([&] { return push_->logins().size() == logins + 1; }));
    if (c.loggedIn) {
      ASSERT_TRUE(waitForEvents(1));
    }
    bool sent = c.loss == kClose     ? push_->close()
                : c.loss == kDrop    ? push_->drop()
                : c.loss == kTooLong ? push_->send(std::string(1024 * 1024 + 1, 'x'))
                                     : push_->send("\xff\xfe");
    ASSERT_TRUE(sent);
    ASSERT_TRUE(waitFor([&] { return channel_ == nullptr; }));
    settle();
    Events expected;
    if (c.loggedIn)
      expected.push_back("start");
    expected.push_back(c.event);
    EXPECT_EQ(delegate_.events, expected);
    if (c.log) {
      EXPECT_TRUE(log_.contains(c.log));
    } else {
      EXPECT_FALSE(log_.contains("Socket"));
    }
  }
}

TEST_F(KVPushServiceTest, StoppingCancelsAPendingRestartAndSilencesTheConnection) {
  enum How { kStop, kStopImmediately, kRelease };
  for (How how : {kStop, kStopImmediately, kRelease}) {
    SCOPED_TRACE(how);
    delegate_.events.clear();
    size_t connections = push_->connectionCount();
    login();
    ASSERT_TRUE(push_->send("r"));
    ASSERT_TRUE(waitForLog("Received remote reconnect request", 1));
    log_.clear();
    if (how == kStop)
      channel_->stop();
    else if (how == kStopImmediately)
      channel_->stopImmediately();
    else
      channel_.reset();
    // What the old connection still sends is never heard.
    push_->send("y");
    loop_.advance(seconds(16));
    settle();
    EXPECT_EQ(delegate_.events, Events{"start"});
    EXPECT_EQ(push_->connectionCount(), connections + 1);
    EXPECT_TRUE(waitFor([&] { return push_->openConnectionCount() == 0; }));
    channel_.reset();
  }
}

TEST_F(KVPushServiceTest, CertificateForAnotherHostNeverLogsIn) {
  ASSERT_TRUE(service_->useCertificate(certs() + "/wrong-host.crt", certs() + "/wrong-host.key"));
  open();
  ASSERT_TRUE(waitForEvents(1));
  settle();
  EXPECT_EQ(delegate_.events, Events{"fail 0"});
  EXPECT_TRUE(log_.contains("Socket connection failed ("));
  EXPECT_EQ(push_->connectionCount(), 0u);
  EXPECT_TRUE(push_->logins().empty());
}

}  // namespace
