/*
 * Obtains authorizations and starts tools with them, covering both the question put to polkit and
 * the way a tool is run. A fake polkit on a private bus, or a fake authority in memory, grants or
 * refuses; a fake pkexec then starts small shell scripts. Each script made by the fixture writes
 * what it was given to the file "calls" in the test's folder, so a test reads that file to see how
 * the tool was started, or finds it absent when nothing ran.
 */
#include "platform/authorization/Authorization.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/authorization/testing/FakeAuthority.h"
#include "platform/authorization/testing/FakePkexec.h"
#include "platform/authorization/testing/FakePolkit.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/files/TestFolder.h"

namespace tollan {
namespace {

// The action the pane's lock asks for, as the installed policy names it.
constexpr const char* kAdministerAction = "com.kelvane.tollan.administer";

using tollan::TestFolder;

class AuthorizationTest : public PrivateBusSuite {
 protected:
  // A root tool that records its arguments and environment and ends with `status`.
  std::string tool(int status, const std::string& name = "tool") {
    std::string path = folder_ / name;
    // The first redirection empties "calls" and the second appends, so the file holds the last run
    // only: a line per argument, then the environment. The argument "a b" gives the single line
    // "arg:a b", which shows that it was not split.
    TestFolder::write(path, "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done >" +
                                (folder_ / "calls") + "\n/usr/bin/env >>" + (folder_ / "calls") +
                                "\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The fake polkit lives only for this call. That is enough, because obtain() has its answer when
  // it returns and the fake pkexec asks nobody when a tool starts later.
  std::shared_ptr<Authorization> authorize() {
    FakePolkit polkit;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(polkit.isRunning());
    return Authorization::obtain(kAdministerAction, nullptr, polkit_);
  }

  // Asks polkit over the bus as usual, but starts tools with the fake pkexec.
  std::shared_ptr<AuthorizationAuthority> polkit_ =
      AuthorizationAuthority::polkit(fakePkexecPath());
  TestFolder folder_;
};

TEST_F(AuthorizationTest, AsksPolkitForThisProcessWithUserInteraction) {
  FakePolkit polkit;
  ASSERT_TRUE(polkit.isRunning());
  AuthorizationStatus status;
  auto authorization = Authorization::obtain("com.kelvane.tollan.administer", &status);
  ASSERT_TRUE(authorization);
  EXPECT_EQ(status, AuthorizationStatusAuthorized);
  EXPECT_EQ(authorization->actionId(), "com.kelvane.tollan.administer");

  auto checks = polkit.checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].subjectKind, "unix-process");
  EXPECT_EQ(checks[0].pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(checks[0].uid, static_cast<int32_t>(::getuid()));
  // The start time is read as 0 when it cannot be found, so a value above 0 shows that it was
  // really sent.
  EXPECT_GT(checks[0].startTime, 0u);
  EXPECT_EQ(checks[0].actionId, "com.kelvane.tollan.administer");
  EXPECT_EQ(checks[0].flags, 1u);
}

TEST_F(AuthorizationTest, RefusalsGiveNoAuthorization) {
  struct Case {
    bool polkitRuns, authorized, dismissed;
    AuthorizationStatus status;
  } cases[] = {
      {true, false, false, AuthorizationStatusDenied},
      {true, false, true, AuthorizationStatusDismissed},
      {false, false, false, AuthorizationStatusUnavailable},
  };
  for (const Case& c : cases) {
    // Made anew for each case and gone at its end, which frees polkit's name on the bus. In the
    // last case nobody owns the name, so the check cannot be asked and the status is Unavailable.
    std::unique_ptr<FakePolkit> polkit;
    if (c.polkitRuns) {
      polkit = std::make_unique<FakePolkit>();
      polkit->answer(c.authorized, c.dismissed);
    }
    // Starts as the one value that no case expects, so a status that obtain() left untouched would
    // fail.
    AuthorizationStatus status = AuthorizationStatusAuthorized;
    EXPECT_EQ(Authorization::obtain(kAdministerAction, &status), nullptr);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(AuthorizationTest, RunsTheToolWithItsArgumentsInACleanEnvironment) {
  auto authorization = authorize();
  ASSERT_TRUE(authorization);
  ::setenv("LD_PRELOAD_TEST_MARK", "leak", 1);
  ::setenv("TMPDIR", "/nonexistent", 1);
  // The two variables are set in this process only just before the start, so they would show up in
  // "calls" if the tool inherited them.
  EXPECT_EQ(authorization->executeWithPrivileges(tool(0), {"/var/tmp/sn_prefs_1", "a b", "$X"}), 0);
  ::unsetenv("LD_PRELOAD_TEST_MARK");
  ::unsetenv("TMPDIR");

  std::string calls = TestFolder::read(folder_ / "calls");
  // "$X" arrives as written and "a b" in one piece: no shell has read the arguments on the way.
  EXPECT_NE(calls.find("arg:/var/tmp/sn_prefs_1\narg:a b\narg:$X\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("LD_PRELOAD_TEST_MARK"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("TMPDIR"), std::string::npos) << calls;
  EXPECT_NE(calls.find("PKEXEC_UID="), std::string::npos) << calls;
}

TEST_F(AuthorizationTest, AnswersTheToolsExitStatusAndOutput) {
  auto authorization = authorize();
  ASSERT_TRUE(authorization);
  EXPECT_EQ(authorization->executeWithPrivileges(tool(3), {}), 3);

  std::string path = folder_ / "talker";
  TestFolder::write(path, "#!/bin/sh\necho done\n");
  ::chmod(path.c_str(), 0755);
  std::string output;
  EXPECT_EQ(authorization->executeWithPrivileges(path, {}, &output), 0);
  // The output comes back whole, with its final newline.
  EXPECT_EQ(output, "done\n");
}

// Only a tool that nobody but root could have changed may be started with root's rights.
TEST_F(AuthorizationTest, RefusesToolsThatAreNotRootsAlone) {
  // Giving a file to another user needs root, and only as root are the scripts written here root's
  // own.
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to own the tools";
  auto authorization = authorize();
  ASSERT_TRUE(authorization);
  // Only writes the script; nothing has run yet, so "calls" does not exist.
  std::string good = tool(0);

  std::string writable = tool(0, "writable");
  ::chmod(writable.c_str(), 0775);
  std::string foreign = tool(0, "foreign");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  std::string link = folder_ / "link";
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);

  // In order: writable by the group, owned by another user, a symbolic link, a relative path, a
  // path with no file, and a folder.
  for (const std::string& path :
       {writable, foreign, link, std::string("tool"), folder_ / "missing", folder_.path()}) {
    EXPECT_EQ(authorization->executeWithPrivileges(path, {}), kAuthorizationToolRefused) << path;
  }
  // The scripts create this file as soon as they run, so its absence shows that the refusal came
  // before the start.
  EXPECT_FALSE(TestFolder::exists(folder_ / "calls"));
}

// The authority an authorization was granted by also starts its tools.
TEST_F(AuthorizationTest, StartsToolsThroughTheAuthorityThatGrantedIt) {
  std::string path = tool(3);
  auto given = std::make_shared<FakeAuthority>();
  given->pkexec = fakePkexecPath();
  // Starts as a refusal, so that Authorized below can only come from obtain().
  AuthorizationStatus status = AuthorizationStatusDenied;
  auto authorization = Authorization::obtain("a.b.given", &status, given);
  ASSERT_NE(authorization, nullptr);
  EXPECT_EQ(status, AuthorizationStatusAuthorized);
  EXPECT_EQ(authorization->executeWithPrivileges(path, {}), 3);
  // Still one check after the tool has run: starting it asked the authority nothing further.
  ASSERT_EQ(given->checks().size(), 1u);
  EXPECT_EQ(given->checks()[0].actionId, "a.b.given");
  EXPECT_TRUE(given->checks()[0].allowInteraction);

  given->answer = AuthorizationStatusDismissed;
  EXPECT_EQ(Authorization::obtain("a.b.given", &status, given), nullptr);
  EXPECT_EQ(status, AuthorizationStatusDismissed);
}

}  // namespace
}  // namespace tollan
