// How the daemon's start reads a system bus on which systemd is not the service manager: nobody
// owns systemd's name, and with Debian's activation file for that name installed the bus would
// run its Exec line, which only fails, if the start let it. Both must read as "no service
// manager", never as a failed start that a `systemctl restart` could mend.
#include "installer/TollanDaemonServiceStart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/runloop/RunLoop.h"
#include "testing/bus/PrivateBus.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan::installer::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDebianSystemServices = "/usr/share/dbus-1/system-services";

TEST(TollanDaemonServiceStartTest, WithoutSystemdOnTheBusThereIsNoServiceManager) {
  if (!std::filesystem::exists(std::string(kDebianSystemServices) +
                               "/org.freedesktop.systemd1.service"))
    GTEST_SKIP() << "systemd's activation file is not installed here";
  struct Case {
    const char* name;
    std::vector<std::string> serviceDirs;
  } cases[] = {
      {"a bus without activation files", {}},
      // systemd installed but not running: its activation file names /bin/false.
      {"a bus with Debian's system services", {kDebianSystemServices}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateBus::Options options;
    options.serviceDirs = c.serviceDirs;
    PrivateBus bus(options);
    ASSERT_TRUE(bus.isRunning()) << bus.error();
    ScopedMainLoop main;
    ScopedSystemBus connection(main.loop());

    std::optional<InstallerServiceResult> result;
    TollanDaemonServiceStart start(connection.connection(),
                                   [&](const InstallerServiceResult& r) { result = r; });
    ASSERT_TRUE(main.loop().runUntil([&] { return result.has_value(); }, 30s));
    EXPECT_EQ(result->kind, InstallerServiceResult::kNoServiceManager) << result->detail;
  }
}

}  // namespace
}  // namespace tollan::installer::test
