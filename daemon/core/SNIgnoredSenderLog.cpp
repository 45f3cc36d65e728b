#include "daemon/core/SNIgnoredSenderLog.h"

std::optional<uint64_t> SNIgnoredSenderLog::admit(int64_t sender, tollan::Clock::TimePoint now) {
  auto it = senders_.find(sender);
  if (it == senders_.end()) {
    if (senders_.size() >= kMaxSenders)
      _forgetQuietSenders(now);
    senders_[sender] = Sender{now, 0};
    return 0;
  }
  Sender& s = it->second;
  if (now - s.reported < kInterval) {
    ++s.held;
    return std::nullopt;
  }
  uint64_t held = s.held;
  s = Sender{now, 0};
  return held;
}

std::string SNIgnoredSenderLog::describeHeld(uint64_t held) {
  if (held == 0)
    return "";
  return " (" + std::to_string(held) + " more ignored since the last report)";
}

void SNIgnoredSenderLog::_forgetQuietSenders(tollan::Clock::TimePoint now) {
  // A sender whose interval has passed would be reported at once anyway; forgetting it loses
  // only its count of held-back notifications.
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (now - it->second.reported >= kInterval)
      it = senders_.erase(it);
    else
      ++it;
  }
  // All of them busy: the oldest report goes, so the map stays bounded.
  while (senders_.size() >= kMaxSenders) {
    auto oldest = senders_.begin();
    for (auto it = senders_.begin(); it != senders_.end(); ++it) {
      if (it->second.reported < oldest->second.reported)
        oldest = it;
    }
    senders_.erase(oldest);
  }
}
