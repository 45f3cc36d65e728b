/*
 * Checks that ordinary clients can reach a PrivateBus while it lives, and what remains afterwards.
 * Each test puts the bus in an inner block, so the lines after the block see the state its
 * destructor left. The variable DBUS_SYSTEM_BUS_ADDRESS is shared by the tests of the process, so
 * each unsets it again.
 */
#include "testing/bus/PrivateBus.h"
#include "testing/files/TestFolder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>

namespace tollan {
namespace {

// Answers whether a client that opens "the system bus" reaches a bus that lets it own a name.
bool systemBusServesNames() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0)
    return false;
  bool ok = sd_bus_request_name(bus, "com.kelvane.tollan.PrivateBusTest", 0) >= 0;
  sd_bus_flush_close_unref(bus);
  return ok;
}

TEST(PrivateBusTest, ServesTheSystemBusWhileRunning) {
  // No bus listens at this path, so a name can be obtained only if the constructor replaced the
  // value.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/before", 1);
  pid_t pid;
  {
    PrivateBus bus;
    ASSERT_TRUE(bus.isRunning()) << bus.error();
    pid = bus.pid();
    EXPECT_EQ(std::string(getenv("DBUS_SYSTEM_BUS_ADDRESS")), bus.address());
    EXPECT_EQ(bus.address().rfind("unix:path=", 0), 0u) << bus.address();
    EXPECT_TRUE(systemBusServesNames());
  }
  EXPECT_STREQ(getenv("DBUS_SYSTEM_BUS_ADDRESS"), "unix:path=/nonexistent/before");
  EXPECT_NE(kill(pid, 0), 0);  // reaped, not a zombie
  EXPECT_FALSE(systemBusServesNames());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(PrivateBusTest, ListensAtAGivenSocketAndRemovesIt) {
  TestFolder testFolder;
  const std::string& folder = testFolder.path();
  std::string socket = folder + "/system_bus_socket";
  {
    PrivateBus bus(
        {.socketPath = socket, .exportAddress = false, .systemPolicies = {}, .serviceDirs = {}});
    ASSERT_TRUE(bus.isRunning()) << bus.error();
    EXPECT_EQ(getenv("DBUS_SYSTEM_BUS_ADDRESS"), nullptr);
    EXPECT_EQ(bus.address().rfind("unix:path=" + socket, 0), 0u) << bus.address();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    EXPECT_TRUE(systemBusServesNames());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  struct stat st;
  // The socket lay outside the bus's own temporary folder, so it goes only through ownSocketPath_;
  // testFolder still exists here and has not removed it.
  EXPECT_NE(stat(socket.c_str(), &st), 0);
}

}  // namespace
}  // namespace tollan
