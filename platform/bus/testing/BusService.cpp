/*
 * Puts a service on a bus connection of its own: serve() adds the objects before it requests the
 * name, so nobody can reach the name while its objects are absent.
 */
#include "platform/bus/testing/BusService.h"

#include <string.h>

#include "platform/bus/BusNative.h"

namespace tollan {

BusService::BusService(RunLoop& loop, BusConnection::Kind kind)
    : kind_(kind), bus_(std::make_unique<BusConnection>(loop, kind)) {}

BusService::~BusService() {
  stop();
}

bool BusService::serve(const char* name, const std::function<int(sd_bus*)>& addObjects) {
  sd_bus* connection = raw();
  if (!connection) {
    error_ = kind_ == BusConnection::Kind::kSession ? "no session bus" : "no bus";
    return false;
  }
  int r = addObjects(connection);
  if (r >= 0)
    r = sd_bus_request_name(connection, name, 0);
  bus_->processSoon();
  if (r < 0) {
    error_ = std::string("could not serve ") + name + ": " + strerror(-r);
    return false;
  }
  running_ = true;
  return true;
}

sd_bus_slot** BusService::slot() {
  // The callee writes through the returned address later. A deque leaves its elements in place
  // when it grows at the end, so earlier addresses stay valid.
  slots_.push_back(nullptr);
  return &slots_.back();
}

sd_bus* BusService::raw() {
  return bus_ ? sdBus(*bus_) : nullptr;
}

void BusService::stop() {
  while (!slots_.empty()) {
    sd_bus_slot_unref(slots_.back());
    slots_.pop_back();
  }
  bus_.reset();
  running_ = false;
}

}  // namespace tollan
