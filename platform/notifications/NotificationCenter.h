// The in-process notification centre: named broadcasts from one part of a process to any other
// part that asked for them, delivered synchronously on the posting thread before post() returns.
// Notifications between processes go over the system bus instead (platform/bus).
//
//   auto id = NotificationCenter::defaultCenter().addObserver(
//       "KVNetworkActivityDidOccurNotification", nullptr,
//       [this](const Notification&) { _networkActivity(); });
//   ...
//   NotificationCenter::defaultCenter().removeObserver(id);
//
// An observer may be removed at any time, also from inside a delivery (its own or another's): once
// removeObserver() has returned on the posting thread, it is not called again. Observers added
// during a delivery first hear the next post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runloop/ScopedObservation.h"

namespace tollan {

struct Notification {
  std::string name;
  // The sender's identity, compared by address only; nullptr when the poster gave none.
  const void* object = nullptr;
  // An object, or null when the poster gave no user information.
  nlohmann::json userInfo;
};

class NotificationCenter {
 public:
  using ObserverId = uint64_t;
  using Handler = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process's centre; it lives as long as the process.
  static NotificationCenter& defaultCenter();

  // `name` empty hears every name; `object` nullptr hears every sender. Answers an id for
  // removeObserver(), never 0.
  ObserverId addObserver(std::string name, const void* object, Handler handler);
  // Unknown or already removed ids are ignored.
  void removeObserver(ObserverId id);
  // The same, ended when the answer goes (also after this centre has gone).
  ScopedObservation observe(std::string name, const void* object, Handler handler);

  void post(const std::string& name,
            const void* object = nullptr,
            const nlohmann::json& userInfo = nullptr);

 private:
  struct Entry;

  // Lets an observation that outlives the centre see that it has gone.
  std::shared_ptr<NotificationCenter*> self_ = std::make_shared<NotificationCenter*>(this);
  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> entries_;
  ObserverId nextId_ = 1;
};

}  // namespace tollan
