// tollan-notification-watch: prints every distributed notification on the system bus as one line,
// the name and then the user information as JSON, for scripts that follow the daemon (the demo):
//
//   SNSensorDaemonStatusDidChangeNotification
//   {"SNSensorDaemonStatusKey":2,"SNServerSensorStatus":1}
//
// With --post NAME it posts that notification (no user information) once it listens, so a
// script can ask the daemon for its status without missing the answer. It runs until killed or
// until its standard output goes away.
//
//   tollan-notification-watch [--post SNSensorDaemonStatusSendRequestNotification]
#include <signal.h>
#include <stdio.h>

#include <cstring>
#include <string>

#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"

int main(int argc, char** argv) {
  std::string post;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--post") == 0 && i + 1 < argc) {
      post = argv[++i];
    } else {
      fprintf(stderr, "usage: tollan-notification-watch [--post NAME]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  tollan::RunLoop& loop = tollan::RunLoop::main();
  tollan::BusConnection& bus = tollan::BusConnection::system();
  bus.addObserver("", [&loop](const tollan::DistributedNotification& n) {
    std::string line = n.name + " " +
                       n.userInfo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       "\n";
    if (fwrite(line.data(), 1, line.size(), stdout) != line.size() || fflush(stdout) != 0)
      loop.stop();
  });
  if (!bus.isConnected()) {
    fprintf(stderr, "tollan-notification-watch: no system bus\n");
    return 1;
  }
  if (!post.empty() && bus.postNotification(post) != 0) {
    fprintf(stderr, "tollan-notification-watch: cannot post %s\n", post.c_str());
    return 1;
  }
  loop.run();
  return 0;
}
