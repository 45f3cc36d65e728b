// Runs the test copy of TollanUninstaller as root against a prepared root folder, with a
// systemctl stand-in that records each call and what was still on disk at that moment.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/Process.h"
#include "testing/files/TestFolder.h"

namespace {

using tollan::TestFolder;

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
    TestFolder::write(root_ / "etc/xdg/autostart/com.kelvane.TollanUserAgent.desktop",
                      "[Desktop Entry]\n");
    TestFolder::write(root_ / "usr/local/tollan/tolland", "daemon");
    TestFolder::write(root_ / "usr/local/tollan/com.kelvane.tollan.plist", "settings");
    TestFolder::write(root_ / "usr/local/tollan/cameras/clip.mp4", "clip");
    TestFolder::write(root_ / "usr/local/lib/tollan/Tollan.prefPane/libpane.so", "pane");
  }

  // Each call's arguments, then whether the daemon's unit and the installation folder existed.
  // "stop" answers `stopStatus`.
  void setSystemctlStatus(int stopStatus) {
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
                          "[ \"$1\" = stop ] && exit " +
                          std::to_string(stopStatus) +
                          "\n"
                          "exit 0\n");
    ::chmod(script.c_str(), 0755);
  }

  // A process of the installed daemon's program that no service manager knows of.
  pid_t startStrayDaemon() {
    const std::string program = root_ / "usr/local/tollan/tolland";
    std::filesystem::copy_file("/bin/sleep", program,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), "tolland", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Running once its program is the copy (exec has happened).
    for (int i = 0; i < 200; ++i) {
      char target[4096] = {};
      std::string link = "/proc/" + std::to_string(pid) + "/exe";
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).find("/usr/local/tollan/tolland") != std::string::npos)
        break;
      ::usleep(10000);
    }
    return pid;
  }
  static void endProcess(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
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

  void removesEverythingTheInstallPutInPlace(bool firstRunFails);

  std::string calls() const { return TestFolder::read(root_ / "calls"); }
  bool exists(const std::string& relative) const { return TestFolder::exists(root_ / relative); }

  TestFolder root_;
  std::string home_;
};

TEST_F(TollanUninstallerTest, StopsTheServiceFirstThenRemovesEverything) {
  install();
  EXPECT_EQ(uninstall(), 0);

  EXPECT_EQ(calls(),
            "stop com.kelvane.tolland.service unit=yes folder=yes\n"
            "disable com.kelvane.tolland.service unit=yes folder=yes\n"
            "daemon-reload unit=no folder=yes\n");
  EXPECT_FALSE(exists("etc/systemd/system/com.kelvane.tolland.service"));
  EXPECT_FALSE(exists("etc/xdg/autostart/com.kelvane.TollanUserAgent.desktop"));
  EXPECT_FALSE(exists("usr/local/tollan"));
  EXPECT_FALSE(exists("usr/local/lib/tollan"));
  EXPECT_EQ(TestFolder::read(home_ + "/.local/share/Trash/files/Tollan.prefPane/libpane.so"),
            "pane");
  EXPECT_TRUE(TestFolder::exists(home_ + "/.local/share/Trash/info/Tollan.prefPane.trashinfo"));
}

TEST_F(TollanUninstallerTest, ASecondRunStopsByNameAndOnlyLogsItsProgress) {
  install();
  ASSERT_EQ(uninstall(), 0);
  std::string first = calls();

  std::string log;
  EXPECT_EQ(uninstall(&log), 0);
  // A unit can still be loaded after its file went: it is stopped by name all the same, and
  // there is nothing left to disable or reload.
  EXPECT_EQ(calls(), first + "stop com.kelvane.tolland.service unit=no folder=no\n");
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

// A daemon that could not be stopped is no success, and its unit stays, so that the next run
// can stop it by its unit; then everything goes.
TEST_F(TollanUninstallerTest, ADaemonThatCannotBeStoppedKeepsItsUnitAndFailsTheRun) {
  struct Case {
    const char* name;
    int stopStatus;
    bool strayProcess;
    const char* line;
  } cases[] = {
      {"the service manager could not stop it", 1, false, "Daemon could not be stopped (status 1)"},
      {"its process runs on", 0, true, "Daemon is still running (pid "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install();
    ::unlink((root_ / "calls").c_str());
    setSystemctlStatus(c.stopStatus);
    pid_t stray = c.strayProcess ? startStrayDaemon() : 0;
    std::string log;
    EXPECT_EQ(uninstall(&log), 1);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_TRUE(exists("etc/systemd/system/com.kelvane.tolland.service"));
    EXPECT_EQ(calls().find("disable"), std::string::npos) << calls();
    // The rest of the steps still ran, but the pane stays for another try.
    EXPECT_FALSE(exists("etc/xdg/autostart/com.kelvane.TollanUserAgent.desktop"));
    EXPECT_TRUE(exists("usr/local/lib/tollan/Tollan.prefPane"));
    if (stray) {
      EXPECT_EQ(uninstall(&log), 1) << "still running";
      endProcess(stray);
    }

    setSystemctlStatus(0);
    EXPECT_EQ(uninstall(), 0);
    EXPECT_FALSE(exists("etc/systemd/system/com.kelvane.tolland.service"));
    EXPECT_NE(calls().find("disable com.kelvane.tolland.service unit=yes"), std::string::npos)
        << calls();
  }
}

// What `cmake --install` puts in place, the uninstaller removes: both take the same list. Only
// the log folder stays, as log files do. A run that fails (the service will not stop) keeps what
// a second run needs, this program, its polkit action and the pane, and the second run finishes.
TEST_F(TollanUninstallerTest, RemovesEverythingTheInstallPutInPlace) {
  for (bool firstRunFails : {false, true}) {
    SCOPED_TRACE(firstRunFails ? "after a run whose stop failed" : "in one run");
    removesEverythingTheInstallPutInPlace(firstRunFails);
  }
}

void TollanUninstallerTest::removesEverythingTheInstallPutInPlace(bool firstRunFails) {
  std::filesystem::remove_all(home_ + "/.local/share/Trash");
  std::string output;
  int status =
      tollan::process::run({TOLLAN_CMAKE_COMMAND, "--install", TOLLAN_BUILD_DIR},
                           {.environment = {"PATH=/usr/bin:/bin", "DESTDIR=" + root_.path()},
                            .output = &output,
                            .errorsToOutput = true});
  ASSERT_EQ(status, 0) << output;
  const char* installed[] = {"usr/local/tollan/tolland",
                             "usr/local/tollan/TollanUninstaller",
                             "usr/local/tollan/TollanPreferencesHelper",
                             "etc/systemd/system/com.kelvane.tolland.service",
                             "usr/share/dbus-1/system.d/com.kelvane.tollan.conf",
                             "usr/share/polkit-1/actions/com.kelvane.tollan.uninstaller.policy"};
  for (const char* path : installed)
    EXPECT_TRUE(exists(path)) << path;
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "var/log/tollan").c_str(), &st), 0) << "the log folder is made";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  if (firstRunFails) {
    setSystemctlStatus(1);
    std::string log;
    EXPECT_EQ(uninstall(&log), 1);
    const char* kept[] = {"usr/local/tollan/TollanUninstaller",
                          "usr/share/polkit-1/actions/com.kelvane.tollan.uninstaller.policy",
                          "usr/local/lib/tollan/Tollan.prefPane",
                          "usr/local/bin/tollan-preferences",
                          "usr/local/share/applications/tollan-preferences.desktop",
                          "etc/systemd/system/com.kelvane.tolland.service"};
    for (const char* path : kept)
      EXPECT_TRUE(exists(path)) << path;
    const char* gone[] = {"usr/local/tollan/tolland", "usr/local/tollan/TollanPreferencesHelper",
                          "usr/share/dbus-1/system.d/com.kelvane.tollan.conf",
                          "usr/local/bin/tollan-setup"};
    for (const char* path : gone)
      EXPECT_FALSE(exists(path)) << path;
    EXPECT_FALSE(TestFolder::exists(home_ + "/.local/share/Trash/files/Tollan.prefPane"));
    setSystemctlStatus(0);
  }

  EXPECT_EQ(uninstall(), 0);
  // Nothing of the install is left but folders that were there for others too, and the log
  // folder; the test's own files are the fake systemctl, its record and the user's home.
  std::vector<std::string> left;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root_.path());
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root_.path()).string();
    if (relative == "calls" || relative == "usr/bin/systemctl" ||
        relative.rfind(home_.substr(root_.path().size() + 1), 0) == 0)
      continue;
    if (!it->is_directory() || it->is_symlink())
      left.push_back(relative);
  }
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(exists("var/log/tollan"));
  EXPECT_FALSE(exists("usr/local/tollan"));
  EXPECT_FALSE(exists("usr/local/lib/tollan"));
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
