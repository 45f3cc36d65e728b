// tolland: the root daemon. It sets up logging, starts the one daemon controller and runs the main
// run loop for ever; systemd starts and stops it.
#include <signal.h>

#include "daemon/SNDaemonController.h"
#include "foundation/logging/KVLog.h"
#include "platform/runloop/RunLoop.h"

#ifndef TOLLAN_VERSION
#define TOLLAN_VERSION "0"
#endif
#ifndef TOLLAN_BUILD
#define TOLLAN_BUILD "0"
#endif

int main() {
  // A peer that closes its socket must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  KVLogSelectDeliverable(KVLogDaemonDeliverable());
  KVLogSetLevel("*", KVLogLevelDebug);
  KVLogInfo(TDCtl, "tolland %s (%s) started", TOLLAN_VERSION, TOLLAN_BUILD);
  auto controller = std::make_unique<SNDaemonController>();
  controller->start();
  tollan::RunLoop::main().run();
  return 0;
}
