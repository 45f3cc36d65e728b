// Runs a TollanUserAgent process (testing/agent/ScriptedAgent.cpp) for a test and reads what it
// reports, while the test's run loop goes on serving the daemon side in the same process.
//
//   TestAgent agent(loop, {.username = "alice"});
//   ASSERT_TRUE(agent.isReady()) << agent.error();
//   agent.send("register");
//   EXPECT_TRUE(agent.waitFor("reply registerClient ok"));
//   EXPECT_TRUE(agent.waitFor("asked startSurveillanceWithDelay 1"));
//
// waitFor() takes the first line not taken before that starts with the text, so a test can wait
// for lines in any order. The agent's environment is the test's (DBUS_SYSTEM_BUS_ADDRESS of a
// PrivateBus included); it ends with the test at the latest, killed by the destructor or at the
// end of its input.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/RunLoop.h"

namespace tollan {

class TestAgent {
 public:
  struct Options {
    std::string username = "tester";
    // Report scripts instead of running them.
    bool recordScripts = true;
    // Report shown starts and stops on its own, as a user's agent does; otherwise only the did-*
    // commands send them.
    bool reportsItself = false;
    // The agent's HOME (its log file goes below it); empty: the test's.
    std::string home;
    // Run as this user (and group) instead of the test's own; needs root.
    std::optional<uid_t> uid;
    gid_t gid = 0;
  };

  // Starts the agent and waits (running `loop`) for its "ready" line.
  explicit TestAgent(RunLoop& loop);
  TestAgent(RunLoop& loop, const Options& options);
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  bool isReady() const { return !uniqueName_.empty(); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // The agent's unique bus name: the handle the daemon knows it by.
  const std::string& uniqueName() const { return uniqueName_; }

  // One command line (see ScriptedAgent.cpp).
  void send(const std::string& command);
  // Runs the loop until an untaken line starting with `prefix` has come, takes and answers it;
  // nothing after `timeout` of real time.
  std::optional<std::string> waitFor(const std::string& prefix,
                                     Clock::Duration timeout = seconds(10));
  // Lines so far that start with `prefix`, taken or not.
  size_t count(const std::string& prefix) const;
  std::vector<std::string> lines() const;

  // Sends `signal` to the agent (SIGKILL ends it, SIGSTOP freezes it); after SIGKILL, waits
  // until it has ended.
  void kill(int signal = SIGKILL);

 private:
  struct Line {
    std::string text;
    bool taken = false;
  };
  void _read();
  void _reap();

  RunLoop& loop_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::unique_ptr<FdWatch> watch_;
  std::string partial_;
  std::vector<Line> lines_;
  std::string uniqueName_;
  std::string error_;
};

}  // namespace tollan
