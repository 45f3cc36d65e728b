#include "foundation/system/SNSensorDiagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/host/Host.h"

namespace {

namespace fs = std::filesystem;

struct Process {
  const char* comm;
  unsigned uid;
};

SNSensorComponentsStatus statusWith(const std::vector<Process>& processes) {
  fs::path root = fs::temp_directory_path() / ("diag_test_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "proc/self");
  int pid = 100;
  for (const auto& p : processes) {
    fs::path dir = root / "proc" / std::to_string(pid++);
    fs::create_directories(dir);
    std::ofstream(dir / "comm") << p.comm << "\n";
    std::ofstream(dir / "status") << "Name:\t" << p.comm << "\nUid:\t" << p.uid << "\t" << p.uid
                                  << "\t" << p.uid << "\t" << p.uid << "\n";
  }
  tollan::host::setRoot(root.string());
  SNSensorComponentsStatus status = SNSensorDiagnostics::sharedDiagnostics().currentComponentsStatus();
  tollan::host::setRoot("");
  fs::remove_all(root);
  return status;
}

TEST(SNSensorDiagnosticsTest, StatusFromTheProcessList) {
  unsigned me = getuid();
  unsigned other = me + 1000;
  struct Case {
    const char* what;
    std::vector<Process> processes;
    SNSensorComponentsStatus status;
  } cases[] = {
      {"nothing", {}, SNSensorComponentsStatusDaemonNotRunning},
      {"agent only", {{"TollanUserAgent", me}}, SNSensorComponentsStatusDaemonNotRunning},
      {"daemon and own agent", {{"tolland", 0}, {"TollanUserAgent", me}},
       SNSensorComponentsStatusRunning},
      {"another user's agent only", {{"tolland", 0}, {"TollanUserAgent", other}},
       SNSensorComponentsStatusAgentNotRunning},
      {"names must match exactly", {{"tolland2", 0}, {"TollanUserAgent", me}},
       SNSensorComponentsStatusDaemonNotRunning},
      {"daemon of any user", {{"tolland", other}, {"TollanUserAgent", me}},
       SNSensorComponentsStatusRunning},
  };
  for (const auto& c : cases)
    EXPECT_EQ(statusWith(c.processes), c.status) << c.what;
}

}  // namespace
