#include "platform/host/Processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/host/Host.h"

namespace tollan::host {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A prepared /proc: a running agent, a process that ended but is not reaped, and entries that
// are no processes.
TEST(ProcessesTest, AWalkSeesEachProcessAndReadsWhatItIsAsked) {
  fs::path root = fs::temp_directory_path() / ("processes-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  write(root / "proc/42/comm", "TollanUserAgent\n");
  write(root / "proc/42/stat", "42 (Tollan) Agent) S 1 42");
  write(root / "proc/42/cmdline", std::string("/usr/local/tollan/TollanUserAgent\0--x\0", 38));
  write(root / "proc/42/status", "Name:\tTollanUserAgent\nUid:\t1000\t1000\t1000\t1000\n");
  fs::create_symlink("/usr/local/tollan/tolland (deleted)", root / "proc/42/exe");
  write(root / "proc/7/comm", "sleep\n");
  write(root / "proc/7/stat", "7 (sleep) Z 1 7");
  write(root / "proc/self/comm", "not a pid\n");
  write(root / "proc/12a/comm", "not a pid\n");
  setRoot(root.string());

  std::map<int, std::string> seen;
  forEachProcess([&](const ProcessEntry& p) {
    seen[p.pid()] = p.name();
    if (p.pid() == 42) {
      EXPECT_FALSE(p.hasEnded());
      EXPECT_EQ(p.firstArgument(), "/usr/local/tollan/TollanUserAgent");
      EXPECT_EQ(p.realUid(), 1000u);
      EXPECT_EQ(p.executable(), "/usr/local/tollan/tolland (deleted)");
    } else {
      EXPECT_TRUE(p.hasEnded());
      EXPECT_EQ(p.realUid(), std::nullopt);
      EXPECT_EQ(p.executable(), "");
      EXPECT_EQ(p.firstArgument(), "");
    }
  });
  EXPECT_EQ(seen, (std::map<int, std::string>{{7, "sleep"}, {42, "TollanUserAgent"}}));

  // A process that is gone reads as ended and empty.
  ProcessEntry gone(99999);
  EXPECT_TRUE(gone.hasEnded());
  EXPECT_EQ(gone.name(), "");
  setRoot("");
  fs::remove_all(root);
}

}  // namespace
}  // namespace tollan::host
