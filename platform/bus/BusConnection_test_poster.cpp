// Test helper: posts one distributed notification from a process of its own.
//
//   platform_bus_test_poster UID NAME USERINFO_JSON
//
// UID "-" keeps the caller's user; a number makes a process started as root become that user
// (groups dropped) before it connects. After its own notification has come back it stays on the
// bus until its standard input closes, so that receivers can still ask the bus who sent it.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/bus/BusConnection.h"

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  std::string uid = argv[1];
  if (uid != "-") {
    uid_t target = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(target) != 0 || setuid(target) != 0) {
      perror("poster: cannot change user");
      return 3;
    }
  }
  nlohmann::json info = nlohmann::json::parse(argv[3], nullptr, false);
  if (info.is_discarded())
    return 2;

  tollan::RunLoop loop;
  tollan::BusConnection bus(loop);
  bool echoed = false;
  bus.addObserver(argv[2], [&](const tollan::DistributedNotification& n) {
    echoed = echoed || n.sender == bus.uniqueName();
  });
  if (bus.postNotification(argv[2], info) != 0)
    return 4;
  if (!loop.runUntil([&] { return echoed; }, tollan::seconds(10)))
    return 5;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
