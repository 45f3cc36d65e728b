// Test helper: another process's system store, with its files in FOLDER.
//
//   foundation_settings_test_writer FOLDER UID set VALUES_JSON   -> setValuesForKeys(), exit 0
//                                                                  when the files were written
//   foundation_settings_test_writer FOLDER UID get KEY           -> prints valueForKey() as json
//   foundation_settings_test_writer FOLDER UID account -         -> prints isAccountStored()
//
// UID "-" keeps the caller's user; a number makes a process started as root become that user.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/loop/ScopedMainLoop.h"

int main(int argc, char** argv) {
  if (argc != 5)
    return 2;
  std::string uid = argv[2], command = argv[3];
  if (uid != "-") {
    uid_t target = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(target) != 0 || setuid(target) != 0) {
      perror("writer: cannot change user");
      return 3;
    }
  }
  tollan::ScopedMainLoop mainLoop;
  tollan::ScopedSystemBus systemBus(mainLoop.loop());
  tollan::BusConnection& bus = systemBus.connection();
  auto store = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(argv[1]);
  int status = 0;
  if (command == "set") {
    nlohmann::json values = nlohmann::json::parse(argv[4], nullptr, false);
    if (!values.is_object())
      return 2;
    status = store->setValuesForKeys(values) ? 0 : 1;
    bus.flush();
  } else if (command == "get") {
    std::printf("%s\n", store->valueForKey(argv[4]).dump().c_str());
  } else if (command == "account") {
    std::printf("%s\n", store->isAccountStored() ? "true" : "false");
  } else {
    return 2;
  }
  store.reset();
  return status;
}
