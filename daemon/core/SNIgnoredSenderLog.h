// Keeps the Warning about an ignored notification or a refused request from flooding the log:
// any local user may post a notification that only root or an administrator may have obeyed, or
// call the daemon beyond its limits, as often as they like, and every line written pushes older
// records out of the rotated log. The owner of an ignore asks this before it logs; a sender is
// reported at most once per interval, with the number of its notifications (or requests) that
// were ignored silently since its last report.
//
//   if (auto held = ignored_.admit(uid, RunLoop::main().now()))
//     KVLogWarning(TDSurveillanceCtl, "Ignoring %s from uid %d%s", name, uid,
//                  SNIgnoredSenderLog::describeHeld(*held).c_str());
//
// Threading: the owner's; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/runloop/Clock.h"

class SNIgnoredSenderLog {
 public:
  // A minute keeps a sender to 1,440 lines a day however fast it posts, while a single ignored
  // notification is still reported at once.
  static constexpr tollan::Clock::Duration kInterval = std::chrono::seconds(60);
  // Senders remembered at once; each uid on the machine can be one, and beyond this the quiet
  // ones are forgotten first.
  static constexpr size_t kMaxSenders = 256;

  // `sender` is the uid (-1 when the bus could not tell). Answers the number of notifications
  // held back since the sender's last report when a line is to be written now, else nothing.
  std::optional<uint64_t> admit(int64_t sender, tollan::Clock::TimePoint now);

  // The suffix for a report line: empty for 0, else " (N more ignored since the last report)".
  static std::string describeHeld(uint64_t held);

 private:
  struct Sender {
    tollan::Clock::TimePoint reported;
    uint64_t held = 0;
  };
  void _forgetQuietSenders(tollan::Clock::TimePoint now);

  std::map<int64_t, Sender> senders_;
};
