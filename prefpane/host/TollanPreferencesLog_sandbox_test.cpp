// The pane's own log file on a fresh account: the unchanged host program, run as a user whose
// home folder has never held anything of ours (no ~/.local/state), writes its start into its log
// file, and the support archive holds it. The user is made for the test inside the sandbox's
// mount namespace, by a copy of the password database bound over /etc/passwd.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/logging/KVLogFetcher.h"
#include "platform/process/Process.h"
#include "testing/files/TestFolder.h"

namespace {

using tollan::TestFolder;

constexpr uid_t kFreshUser = 64999;
constexpr const char* kStartLine = "Tollan Preference Pane 1.0.0 (100) started";

struct Folder {
  unsigned mode = 0;
  uid_t owner = 0;
};

std::optional<Folder> folderAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return Folder{st.st_mode & 07777u, st.st_uid};
}

TEST(TollanPreferencesLogSandboxTest, AFreshAccountGetsItsLogFolderAndThePanesStartInTheArchive) {
  if (!std::getenv("TOLLAN_SANDBOX"))
    GTEST_SKIP() << "needs the sandbox (testing/sandbox/run-in-sandbox)";
  TestFolder base;
  const std::string home = base / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kFreshUser, kFreshUser), 0);
  TestFolder::write(base / "passwd", TestFolder::read("/etc/passwd") + "tollanfresh:x:" +
                                         std::to_string(kFreshUser) + ":" +
                                         std::to_string(kFreshUser) + ":Fresh:" + home +
                                         ":/bin/sh\n");
  ASSERT_EQ(::mount((base / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);

  std::string output;
  const int status = tollan::process::run(
      {"/usr/bin/setpriv", "--reuid=" + std::to_string(kFreshUser),
       "--regid=" + std::to_string(kFreshUser), "--clear-groups", "--", TOLLAN_PANE_HOST,
       "--render", home + "/window.png"},
      {.environment = {"PATH=/usr/bin:/bin", "HOME=" + home, "QT_QPA_PLATFORM=offscreen",
                       "XDG_RUNTIME_DIR=" + home},
       .output = &output,
       .errorsToOutput = true});
  ::umount("/etc/passwd");
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("could not open log buffer file"), std::string::npos) << output;

  // The folders the writer made are the user's own and private to them.
  for (const char* folder : {"/.local", "/.local/state", "/.local/state/tollan"}) {
    std::optional<Folder> made = folderAt(home + folder);
    ASSERT_TRUE(made) << folder;
    EXPECT_EQ(made->mode, 0700u) << folder;
    EXPECT_EQ(made->owner, kFreshUser) << folder;
  }
  const std::string logs = home + "/.local/state/tollan";
  EXPECT_NE(TestFolder::read(logs + "/TollanPreferencePane.log").find(kStartLine),
            std::string::npos);

  KVLogFetcher::Locations locations{base / "var-log-tollan", logs, base.path()};
  const std::string archive =
      KVLogFetcher::collectLogs({KVLogProducer("TollanPreferencePane", true)}, locations);
  ASSERT_FALSE(archive.empty());
  std::string records;
  ASSERT_EQ(tollan::process::run({"/usr/bin/unzip", "-p", archive, "tollan_logs.records"},
                                 {.output = &records}),
            0);
  EXPECT_NE(records.find(kStartLine), std::string::npos);
}

}  // namespace
