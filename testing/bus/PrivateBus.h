// A private D-Bus system bus for tests: a dbus-daemon of our own whose policy lets every local
// user connect, own any name, call anything and receive everything, or, on request, one
// configured like Debian's system bus with the product's policy installed. While it runs,
// DBUS_SYSTEM_BUS_ADDRESS points at it, so code that opens "the system bus" reaches it instead of
// the machine's. Stopping it (or destroying it) ends the daemon and puts the variable back.
//
//   class FooTest : public ::testing::Test {
//     static void SetUpTestSuite() { bus = new tollan::PrivateBus(); }
//     static void TearDownTestSuite() { delete bus; }
//     static tollan::PrivateBus* bus;
//   };
//   ...  ASSERT_TRUE(bus->isRunning()) << bus->error();
//
// (PrivateBusTest.h has fixture bases that do this, and give each test a connection.)
//
// Child processes started while it runs inherit the address. The daemon is told to end if the
// process that started it dies, so a crashed test leaves none behind. testing/bus/private-bus
// does the same for shell scripts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tollan {

class PrivateBus {
 public:
  struct Options {
    // Where the daemon listens; empty for a socket in a fresh temporary folder. The sandbox uses
    // the standard "/run/dbus/system_bus_socket".
    std::string socketPath;
    // Export DBUS_SYSTEM_BUS_ADDRESS while running.
    bool exportAddress = true;
    // Stand in for a user session's bus instead: the address goes to DBUS_SESSION_BUS_ADDRESS.
    bool sessionBus = false;
    // When not empty, the bus is configured like Debian's system bus instead of allowing
    // everything (after /usr/share/dbus-1/system.conf: owning names and method calls denied
    // unless a policy allows them, signals and requested replies allowed, the bus's own interface
    // open to all) and these policy files are included as from its system.d folder.
    std::vector<std::string> systemPolicies;
    // Folders of activation files ("[D-BUS Service]"), e.g. Debian's
    // /usr/share/dbus-1/system-services: a call to a name nobody owns then makes the daemon try
    // the name's Exec line, unless the call asks for no auto-start.
    std::vector<std::string> serviceDirs;
  };

  // Starts the daemon and waits until it listens (at most a few seconds).
  PrivateBus();
  explicit PrivateBus(const Options& options);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool isRunning() const { return pid_ > 0; }
  // Why it did not start, with what the daemon wrote to its error stream.
  const std::string& error() const { return error_; }
  // The address clients connect to, as the daemon printed it ("unix:path=...,guid=...").
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // Ends the daemon and restores DBUS_SYSTEM_BUS_ADDRESS. Harmless when already stopped.
  void stop();

 private:
  void start(const Options& options);

  pid_t pid_ = -1;
  std::string folder_;
  std::string ownSocketPath_;  // a socket outside folder_, removed on stop
  std::string address_;
  std::string error_;
  bool exported_ = false;
  std::string addressVariable_;
  bool hadPreviousAddress_ = false;
  std::string previousAddress_;
};

}  // namespace tollan
