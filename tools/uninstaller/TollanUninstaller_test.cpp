// Runs the test copy of TollanUninstaller as root against a prepared root folder, with a
// systemctl stand-in that records each call and what was still on disk at that moment.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/process/Process.h"
#include "platform/process/TestFolder.h"

namespace {

using tollan::process::TestFolder;

constexpr uid_t kUser = 65534;

class TollanUninstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the uninstaller runs as root";
    struct passwd* user = ::getpwuid(kUser);
    ASSERT_TRUE(user);
    home_ = root_ / std::string(user->pw_dir).substr(1);
    ::mkdir(home_.c_str(), 0700);
    ASSERT_EQ(::chown(home_.c_str(), kUser, user->pw_gid), 0);
    setSystemctlStatus(0);
  }

  void install() {
    TestFolder::write(root_ / "etc/systemd/system/com.kelvane.tolland.service", "[Unit]\n");
    TestFolder::write(root_ / "etc/systemd/user/com.kelvane.TollanUserAgent.service", "[Unit]\n");
    TestFolder::write(root_ / "usr/local/tollan/tolland", "daemon");
    TestFolder::write(root_ / "usr/local/tollan/com.kelvane.tollan.plist", "settings");
    TestFolder::write(root_ / "usr/local/tollan/cameras/clip.mp4", "clip");
    TestFolder::write(root_ / "usr/local/lib/tollan/Tollan.prefPane/libpane.so", "pane");
  }

  // Each call's arguments, then whether the daemon's unit and the installation folder existed.
  void setSystemctlStatus(int disableStatus) {
    std::string unit = root_ / "etc/systemd/system/com.kelvane.tolland.service";
    std::string folder = root_ / "usr/local/tollan";
    std::string script = root_ / "usr/bin/systemctl";
    TestFolder::write(script,
                      "#!/bin/sh\n"
                      "unit=no; [ -e " +
                          unit +
                          " ] && unit=yes\n"
                          "folder=no; [ -e " +
                          folder +
                          " ] && folder=yes\n"
                          "echo \"$* unit=$unit folder=$folder\" >>" +
                          (root_ / "calls") +
                          "\n"
                          "[ \"$1\" = disable ] && exit " +
                          std::to_string(disableStatus) +
                          "\n"
                          "exit 0\n");
    ::chmod(script.c_str(), 0755);
  }

  int uninstall(std::string* log = nullptr) {
    std::string output;
    int status = tollan::process::run(
        {TOLLAN_UNINSTALLER},
        {.environment = {"PATH=/usr/bin:/bin", "TOLLAN_TEST_ROOT=" + root_.path(),
                         "PKEXEC_UID=" + std::to_string(kUser)},
         .output = &output,
         .errorsToOutput = log != nullptr});
    if (log)
      *log = output;
    else
      EXPECT_EQ(output, "");  // the pane waits on this stream, which the tool leaves empty
    return status;
  }

  std::string calls() const { return TestFolder::read(root_ / "calls"); }
  bool exists(const std::string& relative) const { return TestFolder::exists(root_ / relative); }

  TestFolder root_;
  std::string home_;
};

TEST_F(TollanUninstallerTest, StopsTheServiceFirstThenRemovesEverything) {
  install();
  EXPECT_EQ(uninstall(), 0);

  EXPECT_EQ(calls(),
            "disable --now com.kelvane.tolland.service unit=yes folder=yes\n"
            "daemon-reload unit=no folder=yes\n");
  EXPECT_FALSE(exists("etc/systemd/system/com.kelvane.tolland.service"));
  EXPECT_FALSE(exists("etc/systemd/user/com.kelvane.TollanUserAgent.service"));
  EXPECT_FALSE(exists("usr/local/tollan"));
  EXPECT_FALSE(exists("usr/local/lib/tollan/Tollan.prefPane"));
  EXPECT_EQ(TestFolder::read(home_ + "/.local/share/Trash/files/Tollan.prefPane/libpane.so"),
            "pane");
  EXPECT_TRUE(TestFolder::exists(home_ + "/.local/share/Trash/info/Tollan.prefPane.trashinfo"));
}

TEST_F(TollanUninstallerTest, ASecondRunOnlyLogsItsProgress) {
  install();
  ASSERT_EQ(uninstall(), 0);
  std::string first = calls();

  std::string log;
  EXPECT_EQ(uninstall(&log), 0);
  EXPECT_EQ(calls(), first);  // nothing left to stop or reload
  const char* progress[] = {"Unloading daemon...", "Removing plists...", "Removing executables...",
                            "Trashing preference pane..."};
  size_t at = 0;
  for (const char* line : progress) {
    size_t found = log.find(std::string("]: ") + line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << " in:\n" << log;
    at = found;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
}

// A link where the installation folder should be, or inside it, must not lead root to delete
// what lies outside.
TEST_F(TollanUninstallerTest, LinksLeadNowhereOutside) {
  TestFolder::write(root_ / "outside/canary", "alive");
  install();
  ASSERT_EQ(::symlink((root_ / "outside").c_str(), (root_ / "usr/local/tollan/data").c_str()), 0);
  ASSERT_EQ(uninstall(), 0);
  EXPECT_FALSE(exists("usr/local/tollan"));
  EXPECT_EQ(TestFolder::read(root_ / "outside/canary"), "alive");

  install();
  std::string log;
  ASSERT_EQ(::rename((root_ / "usr/local/tollan").c_str(), (root_ / "elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink((root_ / "outside").c_str(), (root_ / "usr/local/tollan").c_str()), 0);
  EXPECT_EQ(uninstall(&log), 1);
  EXPECT_NE(log.find("Error removing file " + (root_ / "usr/local/tollan") +
                     ": not a folder owned by root"),
            std::string::npos)
      << log;
  EXPECT_EQ(TestFolder::read(root_ / "outside/canary"), "alive");
  // The steps after it still ran.
  EXPECT_FALSE(exists("usr/local/lib/tollan/Tollan.prefPane"));
}

TEST_F(TollanUninstallerTest, AFailedStepIsReportedAfterTheRestRan) {
  install();
  setSystemctlStatus(1);
  std::string log;
  EXPECT_EQ(uninstall(&log), 1);
  EXPECT_NE(log.find("Daemon could not be stopped (status 1)"), std::string::npos) << log;
  EXPECT_FALSE(exists("etc/systemd/system/com.kelvane.tolland.service"));
  EXPECT_FALSE(exists("usr/local/tollan"));
  EXPECT_FALSE(exists("usr/local/lib/tollan/Tollan.prefPane"));
}

TEST(TollanUninstallerPolicyTest, PkexecMayStartItOnlyFromItsInstalledPath) {
  std::string policy = TestFolder::read(std::string(TOLLAN_POLICY_FOLDER) +
                                        "/com.kelvane.tollan.uninstaller.policy");
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">"
                        "/usr/local/tollan/TollanUninstaller</annotate>"),
            std::string::npos);
  std::string lock =
      TestFolder::read(std::string(TOLLAN_POLICY_FOLDER) + "/com.kelvane.tollan.policy");
  EXPECT_NE(lock.find("com.kelvane.tollan.uninstaller</annotate>"), std::string::npos);
}

}  // namespace
