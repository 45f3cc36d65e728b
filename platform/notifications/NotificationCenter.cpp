#include "platform/notifications/NotificationCenter.h"

#include <algorithm>
#include <atomic>

namespace tollan {

struct NotificationCenter::Entry {
  ObserverId id;
  std::string name;
  const void* object;
  Handler handler;
  // Cleared on removal, so that a post already walking its snapshot skips the entry.
  std::atomic<bool> active{true};
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(std::string name,
                                                               const void* object,
                                                               Handler handler) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->object = object;
  entry->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(mutex_);
  entry->id = nextId_++;
  entries_.push_back(entry);
  return entry->id;
}

void NotificationCenter::removeObserver(ObserverId id) {
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [id](const std::shared_ptr<Entry>& e) { return e->id == id; });
    if (it == entries_.end())
      return;
    removed = *it;
    entries_.erase(it);
  }
  removed->active.store(false);
}

ScopedObservation NotificationCenter::observe(std::string name,
                                             const void* object,
                                             Handler handler) {
  ObserverId id = addObserver(std::move(name), object, std::move(handler));
  return ScopedObservation([weak = std::weak_ptr<NotificationCenter*>(self_), id] {
    if (auto center = weak.lock())
      (*center)->removeObserver(id);
  });
}

void NotificationCenter::post(const std::string& name,
                              const void* object,
                              const nlohmann::json& userInfo) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      if ((e->name.empty() || e->name == name) && (!e->object || e->object == object))
        targets.push_back(e);
    }
  }
  if (targets.empty())
    return;
  Notification notification{name, object, userInfo};
  for (const auto& e : targets) {
    if (e->active.load())
      e->handler(notification);
  }
}

}  // namespace tollan
