#include "daemon/core/SNDaemonServer.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging/KVLog.h"
#include "platform/bus/BusCall.h"
#include "platform/bus/BusNative.h"
#include "platform/power/testing/FakeLogind.h"
#include "platform/syslog/SystemLog.h"
#include "testing/agent/TestAgent.h"
#include "testing/bus/PrivateBusTest.h"

namespace tollan {
namespace {

// What the surveillance controller would hear, one line per call.
class RecordingDelegate : public SNDaemonServerDelegate {
 public:
  void daemonServerClientDidBecomeActive(SNDaemonServer*, const SNDaemonClientHandle& c) override {
    heard.push_back("becameActive " + c);
  }
  void daemonServerClientDidResignActive(SNDaemonServer*, const SNDaemonClientHandle& c) override {
    heard.push_back("resigned " + c);
  }
  void daemonServerClientDidRequestSurveillanceStart(SNDaemonServer*,
                                                     const SNDaemonClientHandle& c,
                                                     bool delayed) override {
    heard.push_back("requestStart " + c + (delayed ? " delayed" : " now"));
    if (onRequestStart)
      onRequestStart(delayed);
  }
  void daemonServerClientDidRequestSurveillanceStop(SNDaemonServer*,
                                                    const SNDaemonClientHandle& c) override {
    heard.push_back("requestStop " + c);
  }
  void daemonServerClientDidExecuteSurveillanceStart(SNDaemonServer*,
                                                     const SNDaemonClientHandle& c) override {
    heard.push_back("executedStart " + c);
  }
  void daemonServerClientDidExecuteSurveillanceStop(SNDaemonServer*,
                                                    const SNDaemonClientHandle& c) override {
    heard.push_back("executedStop " + c);
  }
  void daemonServerClientDidCancelSurveillanceStart(SNDaemonServer*,
                                                    const SNDaemonClientHandle& c) override {
    heard.push_back("cancelledStart " + c);
  }
  void daemonServerCouldNotDelegateSurveillanceStart(SNDaemonServer*) override {
    heard.push_back("couldNotStart");
  }
  void daemonServerCouldNotDelegateSurveillanceStop(SNDaemonServer*) override {
    heard.push_back("couldNotStop");
  }
  bool daemonServerIsInSurveillance(SNDaemonServer*) override { return inSurveillance; }

  size_t count(const std::string& line) const {
    return static_cast<size_t>(std::count(heard.begin(), heard.end(), line));
  }

  std::vector<std::string> heard;
  bool inSurveillance = false;
  // What the surveillance controller does next, when set.
  std::function<void(bool delayed)> onRequestStart;
};

// Bus clients in a child process of their own, all of one user: each connection asks the daemon
// to register it `registrations` times at once, and the daemon's calls to them (username,
// isAlive) are answered while `answering`, else held unanswered, as by an agent that is stuck or
// means harm. Replies to the registrations come back as lines "ok" or "error NAME". With
// `holdsIsAlive`, isAlive alone is held (reported as a line "held isAlive") until release(), as
// by an agent that answers slowly but in time.
class FloodClients {
 public:
  FloodClients(size_t connections,
               size_t registrations,
               std::optional<uid_t> uid,
               bool answering,
               bool holdsIsAlive = false) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      holdsIsAlive_ = holdsIsAlive;
      _child(fds[1], connections, registrations, uid, answering);
      _exit(0);
    }
    close(fds[1]);
    output_ = fds[0];
    fcntl(output_, F_SETFL, O_NONBLOCK);
  }
  ~FloodClients() { end(); }

  // From now on the daemon's calls go unanswered.
  void goSilent() { ::kill(pid_, SIGUSR1); }
  // The isAlive calls held so far are answered now; later ones are held again.
  void release() { ::kill(pid_, SIGUSR2); }
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_ >= 0)
      close(output_);
    output_ = -1;
  }
  size_t count(const std::string& line) {
    _read();
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  size_t replies() {
    _read();
    return lines_.size();
  }

 private:
  static inline volatile sig_atomic_t silent_ = 0;
  static inline volatile sig_atomic_t release_ = 0;
  static inline bool holdsIsAlive_ = false;
  static inline std::vector<sd_bus_message*> held_;
  static inline int report_ = -1;

  static void _report(const std::string& line) {
    ssize_t ignored = write(report_, line.data(), line.size());
    (void)ignored;
  }

  static int _onReply(sd_bus_message* m, void*, sd_bus_error*) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    std::string line = e ? std::string("error ") + e->name + "\n" : "ok\n";
    ssize_t ignored = write(report_, line.data(), line.size());
    (void)ignored;
    return 0;
  }
  static int _method(sd_bus_message* m, void*, sd_bus_error*) {
    if (silent_) {
      sd_bus_message_ref(m);  // held, never answered
      return 1;
    }
    if (holdsIsAlive_ && sd_bus_message_is_method_call(m, nullptr, "isAlive")) {
      held_.push_back(sd_bus_message_ref(m));
      _report("held isAlive\n");
      return 1;
    }
    if (sd_bus_message_is_method_call(m, nullptr, "username"))
      return sd_bus_reply_method_return(m, "s", "flood");
    return sd_bus_reply_method_return(m, "b", 1);
  }
  static void _child(int report,
                     size_t connections,
                     size_t registrations,
                     std::optional<uid_t> uid,
                     bool answering) {
    report_ = report;
    silent_ = answering ? 0 : 1;
    signal(SIGUSR1, [](int) { silent_ = 1; });
    signal(SIGUSR2, [](int) { release_ = 1; });
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0))
      return;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("username", "", "s", &FloodClients::_method, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("isAlive", "", "b", &FloodClients::_method, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    std::vector<sd_bus*> buses;
    for (size_t i = 0; i < connections; ++i) {
      sd_bus* b = nullptr;
      if (sd_bus_open_system(&b) < 0)
        return;
      sd_bus_add_object_vtable(b, nullptr, SNDaemonClientObjectPath, SNDaemonClientInterface,
                               vtable, nullptr);
      for (size_t j = 0; j < registrations; ++j)
        sd_bus_call_method_async(b, nullptr, SNDaemonServerBusName, SNDaemonServerObjectPath,
                                 SNDaemonServerInterface, "registerClient", &_onReply, nullptr, "");
      sd_bus_flush(b);
      buses.push_back(b);
    }
    std::vector<pollfd> fds(buses.size());
    for (;;) {
      if (release_) {
        release_ = 0;
        for (sd_bus_message* m : held_) {
          sd_bus_reply_method_return(m, "b", 1);
          sd_bus_message_unref(m);
        }
        held_.clear();
      }
      for (size_t i = 0; i < buses.size(); ++i) {
        while (sd_bus_process(buses[i], nullptr) > 0) {
        }
        fds[i] = {sd_bus_get_fd(buses[i]), static_cast<short>(sd_bus_get_events(buses[i])), 0};
      }
      poll(fds.data(), fds.size(), 20);
    }
  }
  void _read() {
    char buffer[4096];
    ssize_t n;
    while (output_ >= 0 && (n = read(output_, buffer, sizeof buffer)) > 0)
      partial_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
  }

  pid_t pid_ = -1;
  int output_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

class SNDaemonServerTest : public PrivateBusTest {
 protected:
  void SetUp() override {
    KVLogSetLevel("*", KVLogLevelTrace);
    ASSERT_NO_FATAL_FAILURE(PrivateBusTest::SetUp());
    ASSERT_TRUE(bus->isConnected());
    server = std::make_unique<SNDaemonServer>(bus.get());
    server->setDelegate(&delegate);
    server->start();
    ASSERT_TRUE(loop.runUntil([&] { return serverNameOwned(); }, seconds(5)));
  }

  void TearDown() override {
    agents.clear();
    server.reset();
    logind.reset();
    bus.reset();
  }

  bool serverNameOwned() {
    sd_bus* raw = sdBus(*bus);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    int r = sd_bus_call_method(raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                               SNDaemonServerBusName);
    if (r >= 0)
      sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    bus->processSoon();
    return owned != 0;
  }

  TestAgent& addAgent(const std::string& username) {
    TestAgent::Options options;
    options.username = username;
    agents.push_back(std::make_unique<TestAgent>(loop, options));
    TestAgent& agent = *agents.back();
    EXPECT_TRUE(agent.isReady()) << agent.error();
    return agent;
  }

  // Sends `command` and waits for its reply line; answers that line.
  std::string call(TestAgent& agent, const std::string& command, const std::string& member) {
    agent.send(command);
    auto line = agent.waitFor("reply " + member);
    return line ? *line : "no reply to " + command;
  }
  void registerAgent(TestAgent& agent) {
    EXPECT_EQ(call(agent, "register", "registerClient"), "reply registerClient ok");
  }
  bool waitIdle() {
    return loop.runUntil([&] { return server->isIdle(); }, seconds(10));
  }

  SystemLogCapture log;
  RecordingDelegate delegate;
  std::unique_ptr<SNDaemonServer> server;
  std::unique_ptr<FakeLogind> logind;
  std::vector<std::unique_ptr<TestAgent>> agents;
};

TEST_F(SNDaemonServerTest, SingleAgentBecomesActiveAtRegistration) {
  TestAgent& alice = addAgent("alice");
  const std::string& a = alice.uniqueName();
  registerAgent(alice);

  EXPECT_EQ(server->clients(), std::vector<std::string>{a});
  EXPECT_EQ(server->activeClient(), a);
  EXPECT_EQ(delegate.heard, std::vector<std::string>{"becameActive " + a});
  EXPECT_TRUE(log.contains("Adding client " + a + " (alice)"));
  EXPECT_TRUE(log.contains("Single client " + a + " (alice) assumed active"));
  EXPECT_TRUE(log.contains("Client (alice) became active"));
  // The server asked the agent its name for the log lines, while the agent's own call waited.
  EXPECT_TRUE(alice.waitFor("asked username"));
  // Without logind on the bus the rule of the single client holds, with one Warning.
  EXPECT_EQ(log.count("No login manager on the bus"), 1u);
}

// A bus with Debian's activation files, where logind is installed but nothing runs it: asking it
// spawns its stand-in, which exits at once. That is no logind either.
class SNDaemonServerWithoutRunningLogindTest : public SNDaemonServerTest {
 protected:
  static constexpr const char* kSystemServices = "/usr/share/dbus-1/system-services";
  static void SetUpTestSuite() {
    PrivateBus::Options options;
    options.serviceDirs = {kSystemServices};
    startPrivateBus(options);
  }
  void SetUp() override {
    if (!std::ifstream(std::string(kSystemServices) + "/org.freedesktop.login1.service"))
      GTEST_SKIP() << "logind's activation file is not installed here";
    SNDaemonServerTest::SetUp();
  }
};

TEST_F(SNDaemonServerWithoutRunningLogindTest, TheSingleAgentStillBecomesActive) {
  TestAgent& alice = addAgent("alice");
  const std::string& a = alice.uniqueName();
  registerAgent(alice);
  EXPECT_EQ(server->activeClient(), a);
  EXPECT_EQ(delegate.heard, std::vector<std::string>{"becameActive " + a});
  EXPECT_EQ(log.count("No login manager on the bus"), 1u);
}

TEST_F(SNDaemonServerTest, SecondAgentStaysInactiveUntilItReportsActive) {
  TestAgent& alice = addAgent("alice");
  TestAgent& bob = addAgent("bob");
  const std::string &a = alice.uniqueName(), &b = bob.uniqueName();
  registerAgent(alice);
  registerAgent(bob);
  EXPECT_EQ(server->clients(), (std::vector<std::string>{a, b}));
  EXPECT_EQ(server->activeClient(), a);
  EXPECT_EQ(delegate.heard, std::vector<std::string>{"becameActive " + a});
  // Before the registration was answered, the server checked that the first agent still lives.
  EXPECT_TRUE(alice.waitFor("asked isAlive"));

  EXPECT_EQ(call(bob, "active", "clientDidBecomeActive"), "reply clientDidBecomeActive ok");
  EXPECT_EQ(server->activeClient(), b);
  EXPECT_EQ(delegate.heard, (std::vector<std::string>{"becameActive " + a, "becameActive " + b}));
  EXPECT_TRUE(log.contains("Client (bob) became active"));
  EXPECT_EQ(log.count("No login manager on the bus"), 1u);
}

TEST_F(SNDaemonServerTest, UnregisterRemovesEveryEntryAndKeepsTheActiveClient) {
  TestAgent& alice = addAgent("alice");
  const std::string& a = alice.uniqueName();
  registerAgent(alice);
  registerAgent(alice);
  EXPECT_EQ(server->clients(), (std::vector<std::string>{a, a}));

  EXPECT_EQ(call(alice, "unregister", "unregisterClient"), "reply unregisterClient ok");
  EXPECT_TRUE(server->clients().empty());
  EXPECT_TRUE(log.contains("Removing client " + a));
  EXPECT_EQ(server->activeClient(), a);
}

TEST_F(SNDaemonServerTest, ResignClearsOnlyTheActiveClientAndAlwaysTellsTheDelegate) {
  struct Case {
    const char* name;
    int resigner;  // 0 the active agent, 1 a registered other, 2 one never registered
    bool activeAfter;
    const char* logLine;
  } cases[] = {
      {"active", 0, false, "Client (alice) resigned active"},
      {"other", 1, true, "Client (bob) resigned active"},
      {"unknown", 2, true, "Unknown client (carol) resigned active!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agents.clear();
    server = std::make_unique<SNDaemonServer>(bus.get());
    server->setDelegate(&delegate);
    server->start();
    ASSERT_TRUE(loop.runUntil([&] { return serverNameOwned(); }, seconds(5)));
    delegate.heard.clear();
    log.clear();
    TestAgent& alice = addAgent("alice");
    TestAgent& bob = addAgent("bob");
    TestAgent& carol = addAgent("carol");
    registerAgent(alice);
    registerAgent(bob);
    TestAgent* resigner[] = {&alice, &bob, &carol};
    TestAgent& who = *resigner[c.resigner];

    EXPECT_EQ(call(who, "resign", "clientDidResignActive"), "reply clientDidResignActive ok");
    EXPECT_EQ(server->activeClient().has_value(), c.activeAfter);
    if (c.activeAfter) {
      EXPECT_EQ(server->activeClient(), alice.uniqueName());
    }
    EXPECT_EQ(delegate.heard.back(), "resigned " + who.uniqueName());
    EXPECT_TRUE(log.contains(c.logLine));
  }
}

TEST_F(SNDaemonServerTest, RepeatedActiveReportOnlyLogs) {
  TestAgent& alice = addAgent("alice");
  registerAgent(alice);
  EXPECT_EQ(call(alice, "active", "clientDidBecomeActive"), "reply clientDidBecomeActive ok");
  EXPECT_EQ(log.count("Client (alice) became active"), 2u);
  EXPECT_EQ(delegate.count("becameActive " + alice.uniqueName()), 1u);
}

TEST_F(SNDaemonServerTest, UnregisteredAgentBecomesActiveWithAnError) {
  TestAgent& alice = addAgent("alice");
  EXPECT_EQ(call(alice, "active", "clientDidBecomeActive"), "reply clientDidBecomeActive ok");
  EXPECT_TRUE(log.contains("Unknown client (alice) became active!"));
  EXPECT_EQ(server->activeClient(), alice.uniqueName());
}

TEST_F(SNDaemonServerTest, OnlyTheActiveAgentsRequestsReachTheDelegate) {
  struct Request {
    const char* command;
    const char* heard;  // followed by the client
    const char* logText;
  } requests[] = {
      {"start 1", "requestStart %s delayed", "Client %s wants surveillance start (with delay)"},
      {"start 0", "requestStart %s now", "Client %s wants surveillance start"},
      {"stop", "requestStop %s", "Client %s wants surveillance stop"},
      {"did-start", "executedStart %s", "Client %s did execute surveillance start"},
      {"did-stop", "executedStop %s", "Client %s did execute surveillance stop"},
      {"did-cancel", "cancelledStart %s", "Client %s did cancel surveillance start"},
  };
  auto fill = [](const char* format, const std::string& client) {
    char text[256];
    snprintf(text, sizeof text, format, client.c_str());
    return std::string(text);
  };
  TestAgent& alice = addAgent("alice");
  TestAgent& bob = addAgent("bob");
  registerAgent(alice);
  registerAgent(bob);
  for (TestAgent* agent : {&bob, &alice}) {
    bool active = agent == &alice;
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(r.command) + (active ? " from the active agent" : " from another"));
      delegate.heard.clear();
      log.clear();
      agent->send(r.command);
      // One-way requests have no reply: a later request of the same agent is served after them.
      EXPECT_EQ(call(*agent, "in-surveillance", "isInSurveillance"),
                "reply isInSurveillance false");
      if (active) {
        EXPECT_EQ(delegate.heard, std::vector<std::string>{fill(r.heard, agent->uniqueName())});
        EXPECT_TRUE(log.contains(fill(r.logText, agent->uniqueName())));
      } else {
        EXPECT_TRUE(delegate.heard.empty());
        EXPECT_FALSE(log.contains("Client " + agent->uniqueName()));
      }
    }
  }
}

TEST_F(SNDaemonServerTest, ForwardingGoesToTheActiveAgentOnly) {
  TestAgent& alice = addAgent("alice");
  TestAgent& bob = addAgent("bob");
  registerAgent(alice);
  registerAgent(bob);
  const std::string& a = alice.uniqueName();

  server->startSurveillanceWithDelay(true);
  EXPECT_TRUE(alice.waitFor("asked startSurveillanceWithDelay 1"));
  server->startSurveillanceWithDelay(false);
  EXPECT_TRUE(alice.waitFor("asked startSurveillanceWithDelay 0"));
  server->stopSurveillance();
  EXPECT_TRUE(alice.waitFor("asked stopSurveillance"));
  server->executeScript("/usr/local/bin/on motion.sh");
  EXPECT_TRUE(alice.waitFor("script /usr/local/bin/on motion.sh"));
  ASSERT_TRUE(waitIdle());

  EXPECT_TRUE(log.contains("Asking client " + a + " to start surveillance with delay: YES"));
  EXPECT_TRUE(log.contains("Asking client " + a + " to start surveillance with delay: NO"));
  EXPECT_TRUE(log.contains("Asking client " + a + " to stop surveillance"));
  EXPECT_TRUE(log.contains("Asking client " + a + " to execute script"));
  EXPECT_EQ(bob.count("asked startSurveillanceWithDelay") + bob.count("asked stopSurveillance") +
                bob.count("asked executeScript"),
            0u);
  EXPECT_EQ(delegate.count("couldNotStart") + delegate.count("couldNotStop"), 0u);
}

TEST_F(SNDaemonServerTest, WithoutActiveClientNothingIsForwarded) {
  server->startSurveillanceWithDelay(true);
  server->stopSurveillance();
  server->executeScript("/tmp/script");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(delegate.heard, (std::vector<std::string>{"couldNotStart", "couldNotStop"}));
  EXPECT_TRUE(log.contains("No active client to execute script"));
}

TEST_F(SNDaemonServerTest, ExitedAgentIsFoundLostAtTheNextForwarding) {
  struct Case {
    const char* name;
    std::function<void(SNDaemonServer&)> forward;
    const char* heard;  // empty: nothing
  } cases[] = {
      {"start", [](SNDaemonServer& s) { s.startSurveillanceWithDelay(false); }, "couldNotStart"},
      {"stop", [](SNDaemonServer& s) { s.stopSurveillance(); }, "couldNotStop"},
      {"script", [](SNDaemonServer& s) { s.executeScript("/tmp/script"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAgent& alice = addAgent("alice");
    const std::string a = alice.uniqueName();
    registerAgent(alice);
    ASSERT_EQ(server->activeClient(), a);
    alice.kill(SIGKILL);
    delegate.heard.clear();
    log.clear();

    c.forward(*server);
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(log.contains("Client " + a + " lost, removing from client list"));
    EXPECT_TRUE(log.contains("Active client " + a + " lost, removing"));
    EXPECT_TRUE(server->clients().empty());
    EXPECT_FALSE(server->activeClient().has_value());
    EXPECT_EQ(delegate.heard,
              *c.heard ? std::vector<std::string>{c.heard} : std::vector<std::string>{});
    if (!*c.heard) {
      EXPECT_TRUE(log.contains("No active client to execute script"));
    }
    agents.clear();
  }
}

TEST_F(SNDaemonServerTest, SilentAgentCostsOneTimeLimitAndIsDropped) {
  TestAgent& alice = addAgent("alice");
  TestAgent& bob = addAgent("bob");
  const std::string a = alice.uniqueName();
  registerAgent(alice);
  registerAgent(bob);
  alice.send("mute");
  ASSERT_TRUE(alice.waitFor("muted"));
  log.clear();

  auto began = std::chrono::steady_clock::now();
  server->stopSurveillance();
  // While the server waits for the silent agent, the loop goes on serving: another agent's
  // question is answered at once.
  EXPECT_TRUE(alice.waitFor("asked isAlive"));
  EXPECT_EQ(call(bob, "alive", "isAlive"), "reply isAlive true");
  EXPECT_FALSE(server->isIdle());

  ASSERT_TRUE(waitIdle());
  double waited = toSeconds(std::chrono::steady_clock::now() - began);
  EXPECT_GE(waited, toSeconds(SNDaemonServerCallTimeout) - 0.5);
  EXPECT_LT(waited, toSeconds(SNDaemonServerCallTimeout) + 1.5);
  EXPECT_EQ(toSeconds(SNDaemonServerCallTimeout), 5.0);
  EXPECT_TRUE(log.contains("Client " + a + " lost, removing from client list"));
  EXPECT_TRUE(log.contains("Active client " + a + " lost, removing"));
  EXPECT_EQ(server->clients(), std::vector<std::string>{bob.uniqueName()});
  EXPECT_EQ(delegate.heard.back(), "couldNotStop");
}

TEST_F(SNDaemonServerTest, ActivityClaimsCountOnlyForActiveSessions) {
  logind = std::make_unique<FakeLogind>(loop);
  ASSERT_TRUE(logind->isRunning()) << logind->error();
  TestAgent& alice = addAgent("alice");
  TestAgent& bob = addAgent("bob");
  TestAgent& mallory = addAgent("mallory");
  logind->addSession("c1", alice.pid(), false);
  logind->addSession("c2", bob.pid(), true);
  // mallory's process has no session at all.

  // A single agent in a background session is not assumed active either.
  registerAgent(alice);
  EXPECT_FALSE(server->activeClient().has_value());
  EXPECT_TRUE(log.contains("Client " + alice.uniqueName() +
                           " (alice) is not in an active session, not made active"));
  EXPECT_EQ(call(alice, "active", "clientDidBecomeActive"),
            "reply clientDidBecomeActive error org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(call(mallory, "active", "clientDidBecomeActive"),
            "reply clientDidBecomeActive error org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_FALSE(server->activeClient().has_value());
  EXPECT_TRUE(delegate.heard.empty());

  registerAgent(bob);
  EXPECT_EQ(call(bob, "active", "clientDidBecomeActive"), "reply clientDidBecomeActive ok");
  EXPECT_EQ(server->activeClient(), bob.uniqueName());

  // The user switches to alice's session.
  logind->setSessionActive("c1", true);
  logind->setSessionActive("c2", false);
  EXPECT_EQ(call(alice, "active", "clientDidBecomeActive"), "reply clientDidBecomeActive ok");
  EXPECT_EQ(server->activeClient(), alice.uniqueName());
  EXPECT_EQ(delegate.heard, (std::vector<std::string>{"becameActive " + bob.uniqueName(),
                                                      "becameActive " + alice.uniqueName()}));
  EXPECT_FALSE(log.contains("No login manager"));
}

// logind calls a session without a seat (an SSH login) active; only the active session of a seat
// is the user in front of the machine.
TEST_F(SNDaemonServerTest, ActivityClaimsCountOnlyForTheActiveSessionOfASeat) {
  logind = std::make_unique<FakeLogind>(loop);
  ASSERT_TRUE(logind->isRunning()) << logind->error();
  struct Case {
    const char* what;
    FakeLogind::SessionPlace place;
    bool active;
    bool accepted;
  } cases[] = {
      {"an SSH login: active, but at no seat", {"", true}, true, false},
      {"seatless and not remote", {"", false}, true, false},
      {"remote, yet on a seat", {"seat0", true}, true, false},
      {"on a seat, in the background", {"seat0", false}, false, false},
      {"the active session of seat0", {"seat0", false}, true, true},
      {"the active session of another seat", {"seat1", false}, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestAgent& agent = addAgent("user" + std::to_string(n));
    logind->addSession("s" + std::to_string(n++), agent.pid(), c.active, c.place);
    EXPECT_EQ(call(agent, "active", "clientDidBecomeActive"),
              c.accepted
                  ? "reply clientDidBecomeActive ok"
                  : "reply clientDidBecomeActive error org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(server->activeClient() == agent.uniqueName(), c.accepted);
  }
}

// The bus gives the process ID a caller had when it connected; that process may since have ended
// and its number gone to a process in another user's session. Such a session is not the caller's.
TEST_F(SNDaemonServerTest, ActivityClaimsCountOnlyForASessionOfTheCallersOwnUser) {
  logind = std::make_unique<FakeLogind>(loop);
  ASSERT_TRUE(logind->isRunning()) << logind->error();
  const uid_t me = geteuid();
  const uid_t owner = me == 1000 ? 1001 : 1000;
  struct Case {
    const char* what;
    uid_t sessionUser;
    bool accepted;
  } cases[] = {
      {"the process ID now names the owner's active session", owner, false},
      {"the caller's own active session", me, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    delegate.heard.clear();
    server = std::make_unique<SNDaemonServer>(bus.get());
    server->setDelegate(&delegate);
    server->start();
    ASSERT_TRUE(loop.runUntil([&] { return serverNameOwned(); }, seconds(5)));
    TestAgent& agent = addAgent("user" + std::to_string(n));
    const std::string session = "u" + std::to_string(n++);
    logind->addSession(session, agent.pid(), true);
    logind->setSessionUser(session, c.sessionUser);

    // Neither as the single client at its registration nor by its own claim.
    registerAgent(agent);
    EXPECT_EQ(server->activeClient() == agent.uniqueName(), c.accepted);
    EXPECT_EQ(call(agent, "active", "clientDidBecomeActive"),
              c.accepted
                  ? "reply clientDidBecomeActive ok"
                  : "reply clientDidBecomeActive error org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(server->activeClient() == agent.uniqueName(), c.accepted);
    EXPECT_EQ(delegate.count("becameActive " + agent.uniqueName()), c.accepted ? 1u : 0u);
    EXPECT_EQ(log.count("Client " + agent.uniqueName() + " (uid " + std::to_string(me) +
                        ") is not the user of the session its process ID names (uid " +
                        std::to_string(c.sessionUser) + ")"),
              c.accepted ? 0u : 2u);
    // And the request that a stolen activity would let through reaches nobody.
    EXPECT_EQ(call(agent, "stop", "stopSurveillanceForClient"),
              "reply stopSurveillanceForClient ok");
    EXPECT_EQ(delegate.count("requestStop " + agent.uniqueName()), c.accepted ? 1u : 0u);
    agents.clear();
  }
}

// Another client answers isAlive slowly, yet in time. What the active agent is to show does not
// wait for that answer, and a start that the owner has stopped meanwhile never reaches the
// owner's agent after the stop: the agent always sees the daemon's last word.
TEST_F(SNDaemonServerTest, TheActiveAgentSeesTheDaemonsLastWordWhateverAnotherClientDoes) {
  TestAgent& owner = addAgent("owner");
  registerAgent(owner);
  FloodClients slow(1, 1, std::nullopt, /*answering=*/true, /*holdsIsAlive=*/true);
  ASSERT_TRUE(loop.runUntil([&] { return slow.count("ok") == 1; }, seconds(5)));
  ASSERT_TRUE(waitIdle());
  ASSERT_EQ(server->clients().size(), 2u);
  ASSERT_EQ(server->activeClient(), owner.uniqueName());
  // As the surveillance controller does, the delegate has the agent show the start it asked for.
  delegate.onRequestStart = [&](bool delayed) { server->startSurveillanceWithDelay(delayed); };

  // The owner arms: the start is shown while the other client's answer is still outstanding.
  EXPECT_EQ(call(owner, "start 1", "startSurveillanceForClient"),
            "reply startSurveillanceForClient ok");
  EXPECT_TRUE(owner.waitFor("asked startSurveillanceWithDelay 1"));
  EXPECT_EQ(slow.count("held isAlive"), 1u);
  EXPECT_FALSE(log.contains("lost, removing"));
  slow.release();
  ASSERT_TRUE(waitIdle());

  // The owner arms and stops at once, before the other client answers.
  EXPECT_EQ(call(owner, "start 1", "startSurveillanceForClient"),
            "reply startSurveillanceForClient ok");
  ASSERT_TRUE(loop.runUntil([&] { return slow.count("held isAlive") == 2; }, seconds(5)));
  EXPECT_EQ(call(owner, "stop", "stopSurveillanceForClient"), "reply stopSurveillanceForClient ok");
  slow.release();  // late, but within the time limit
  ASSERT_TRUE(waitIdle());
  const std::vector<std::string> lines = owner.lines();
  auto stop = std::find(lines.rbegin(), lines.rend(), "reply stopSurveillanceForClient ok");
  ASSERT_NE(stop, lines.rend());
  EXPECT_EQ(std::count_if(lines.rbegin(), stop,
                          [](const std::string& line) {
                            return line.rfind("asked startSurveillanceWithDelay", 0) == 0;
                          }),
            0)
      << "a start reached the owner's agent after its stop";
  EXPECT_EQ(server->clients().size(), 2u);
  EXPECT_FALSE(log.contains("lost, removing"));
}

// A start and a stop asked back to back: the agent is not made to show the start that the stop
// has already overtaken.
TEST_F(SNDaemonServerTest, AStartOvertakenByAStopIsNotShown) {
  TestAgent& owner = addAgent("owner");
  registerAgent(owner);
  server->startSurveillanceWithDelay(true);
  server->stopSurveillance();
  EXPECT_TRUE(owner.waitFor("asked stopSurveillance"));
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(owner.count("asked startSurveillanceWithDelay"), 0u);
  EXPECT_TRUE(
      log.contains("Not showing a start any more: surveillance changed since it was asked"));
  // Without such a change each is shown, in order.
  server->startSurveillanceWithDelay(false);
  EXPECT_TRUE(owner.waitFor("asked startSurveillanceWithDelay 0"));
  server->startSurveillanceWithDelay(false);
  EXPECT_TRUE(owner.waitFor("asked startSurveillanceWithDelay 0"));
}

// One user may register again and again; the list holds that user a few times only.
TEST_F(SNDaemonServerTest, AUserStandsInTheClientListAFewTimesAtMost) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting an agent as another user needs root";
  TestAgent::Options options;
  options.username = "nobody";
  options.uid = 65534;
  options.gid = 65534;
  agents.push_back(std::make_unique<TestAgent>(loop, options));
  TestAgent& agent = *agents.back();
  ASSERT_TRUE(agent.isReady()) << agent.error();
  for (size_t i = 0; i < SNDaemonServerMaxClientEntriesPerUser + 3; ++i) {
    EXPECT_EQ(call(agent, "register", "registerClient"),
              i < SNDaemonServerMaxClientEntriesPerUser
                  ? "reply registerClient ok"
                  : "reply registerClient error org.freedesktop.DBus.Error.LimitsExceeded")
        << i;
  }
  EXPECT_EQ(server->clients().size(), SNDaemonServerMaxClientEntriesPerUser);
  // Refusals are reported once, not once each.
  EXPECT_EQ(log.count("Refusing registerClient of client " + agent.uniqueName()), 1u);
  EXPECT_EQ(call(agent, "unregister", "unregisterClient"), "reply unregisterClient ok");
  EXPECT_TRUE(server->clients().empty());
  registerAgent(agent);
}

// nobody queues registrations and answers none of the daemon's calls; the owner's stop is not
// kept waiting behind them.
TEST_F(SNDaemonServerTest, TheOwnersStopIsServedWhileAnotherUserFloodsTheServer) {
  if (geteuid() != 0)
    GTEST_SKIP() << "a flood from another user needs root";
  TestAgent& owner = addAgent("owner");
  registerAgent(owner);
  ASSERT_EQ(server->activeClient(), owner.uniqueName());

  const size_t flood = 30;
  FloodClients nobody(1, flood, 65534, /*answering=*/false);
  const std::string refused = "error org.freedesktop.DBus.Error.LimitsExceeded";
  ASSERT_TRUE(loop.runUntil(
      [&] { return nobody.count(refused) == flood - SNDaemonServerMaxRequestsPerUser; },
      seconds(5)))
      << nobody.replies() << " replies";

  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(call(owner, "stop", "stopSurveillanceForClient"), "reply stopSurveillanceForClient ok");
  EXPECT_LT(toSeconds(std::chrono::steady_clock::now() - began), 5.0);
  EXPECT_EQ(delegate.heard.back(), "requestStop " + owner.uniqueName());
  // The daemon's answer, shown by the owner's agent after one time limit for nobody's isAlive.
  server->stopSurveillance();
  EXPECT_TRUE(owner.waitFor("asked stopSurveillance", seconds(8)));

  // Once nobody has gone, the next forwarding finds its few entries lost.
  nobody.end();
  ASSERT_TRUE(waitIdle());
  server->stopSurveillance();
  ASSERT_TRUE(waitIdle());
  // Each of nobody's few admitted requests may find each of its few entries lost, no more.
  EXPECT_LE(log.count("lost, removing from client list"),
            SNDaemonServerMaxRequestsPerUser * SNDaemonServerMaxClientEntriesPerUser);
  EXPECT_EQ(server->clients(), std::vector<std::string>{owner.uniqueName()});
}

// The bus lets one connection have 128 calls pending. With more agents than that stuck, the
// daemon's own calls (to logind, to the bus) must still get through.
TEST_F(SNDaemonServerTest, CallsToStuckAgentsLeaveRoomForTheDaemonsOwnCalls) {
  const size_t stuck = 130;
  FloodClients clients(stuck, 1, std::nullopt, /*answering=*/true);
  ASSERT_TRUE(loop.runUntil([&] { return clients.count("ok") == stuck; }, seconds(30)))
      << clients.replies() << " replies";
  ASSERT_TRUE(waitIdle());
  clients.goSilent();
  server->stopSurveillance();
  ASSERT_TRUE(loop.runUntil(
      [&] { return server->agentCallsInFlight() == SNDaemonServerMaxAgentCallsInFlight; },
      seconds(5)));
  EXPECT_EQ(server->agentCallsWaiting(), stuck - SNDaemonServerMaxAgentCallsInFlight);

  BusCall own;
  std::optional<std::string> answer;
  ASSERT_GE(
      own.start(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetId", seconds(5),
                [&](BusMessage reply) { answer = reply.isError() ? reply.errorText() : "ok"; }),
      0);
  ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }, seconds(5)));
  EXPECT_EQ(*answer, "ok");

  clients.end();
  ASSERT_TRUE(loop.runUntil([&] { return server->isIdle(); }, seconds(20)));
  EXPECT_TRUE(server->clients().empty());
  EXPECT_EQ(delegate.heard.back(), "couldNotStop");
}

TEST_F(SNDaemonServerTest, IsInSurveillanceAsksTheDelegate) {
  TestAgent& alice = addAgent("alice");
  struct Case {
    SNDaemonServerDelegate* delegate;
    bool inSurveillance;
    const char* reply;
  } cases[] = {
      {nullptr, false, "reply isInSurveillance false"},
      {&delegate, true, "reply isInSurveillance true"},
      {&delegate, false, "reply isInSurveillance false"},
  };
  SNDaemonServerDelegate silent;  // implements nothing
  for (const Case& c : cases) {
    server->setDelegate(c.delegate);
    delegate.inSurveillance = c.inSurveillance;
    EXPECT_EQ(call(alice, "in-surveillance", "isInSurveillance"), c.reply);
    EXPECT_EQ(server->isInSurveillance(), c.inSurveillance);
  }
  server->setDelegate(&silent);
  EXPECT_EQ(call(alice, "in-surveillance", "isInSurveillance"), "reply isInSurveillance false");
  EXPECT_EQ(call(alice, "alive", "isAlive"), "reply isAlive true");
}

TEST_F(SNDaemonServerTest, StartTwicePublishesOnce) {
  server->start();
  TestAgent& alice = addAgent("alice");
  registerAgent(alice);
  EXPECT_FALSE(log.contains("Could not publish"));
  EXPECT_FALSE(log.contains("Could not register the name"));
  EXPECT_TRUE(server->isStarted());
}

TEST_F(SNDaemonServerTest, AgentsOfOrdinaryUsersAreServed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting an agent as another user needs root";
  TestAgent::Options options;
  options.username = "nobody";
  options.uid = 65534;
  options.gid = 65534;
  agents.push_back(std::make_unique<TestAgent>(loop, options));
  TestAgent& agent = *agents.back();
  ASSERT_TRUE(agent.isReady()) << agent.error();
  registerAgent(agent);
  EXPECT_EQ(server->activeClient(), agent.uniqueName());
  EXPECT_EQ(call(agent, "start 1", "startSurveillanceForClient"),
            "reply startSurveillanceForClient ok");
  EXPECT_EQ(delegate.heard.back(), "requestStart " + agent.uniqueName() + " delayed");
  server->stopSurveillance();
  EXPECT_TRUE(agent.waitFor("asked stopSurveillance"));
}

TEST_F(SNDaemonServerTest, AgentAnswersOnlyTheDaemon) {
  TestAgent& alice = addAgent("alice");
  registerAgent(alice);
  // Another bus client, not the daemon, asks the agent to run a script.
  BusConnection other(loop);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(sdBus(other), alice.uniqueName().c_str(), SNDaemonClientObjectPath,
                             SNDaemonClientInterface, "executeScript", &error, nullptr, "s",
                             "/tmp/evil");
  EXPECT_LT(r, 0);
  EXPECT_STREQ(error.name, SD_BUS_ERROR_ACCESS_DENIED);
  sd_bus_error_free(&error);
  EXPECT_TRUE(alice.waitFor("refused executeScript"));
  EXPECT_EQ(alice.count("script /tmp/evil"), 0u);
}

}  // namespace
}  // namespace tollan
