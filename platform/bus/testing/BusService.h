// What a fake of a bus service starts with: a bus connection of its own on a loop, the service's
// objects added to it, and the service's well-known name requested on it; or why that failed.
// The objects' slots are released (newest first) before the connection closes.
//
//   FakeFoo::FakeFoo(RunLoop& loop) : service_(loop) {
//     service_.serve("org.example.Foo", [&](sd_bus* raw) {
//       return sd_bus_add_object_vtable(raw, service_.slot(), kPath, kInterface, vtable, this);
//     });
//   }
//   bool isRunning() const { return service_.isRunning(); }
#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"

namespace tollan {

class BusService {
 public:
  explicit BusService(RunLoop& loop, BusConnection::Kind kind = BusConnection::Kind::kSystem);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Runs `addObjects` on the raw connection (it answers the sd-bus result of its last call,
  // negative when one failed), then requests `name`. Answers whether the service runs.
  bool serve(const char* name, const std::function<int(sd_bus*)>& addObjects);
  // A slot for one object that addObjects adds; it lives until stop().
  sd_bus_slot** slot();

  // Serving, with the name owned; else error() says why not.
  bool isRunning() const { return running_; }
  const std::string& error() const { return error_; }

  BusConnection& bus() { return *bus_; }
  // The raw connection, or nullptr without one.
  sd_bus* raw();

  // Releases the objects and closes the connection. Harmless when already stopped.
  void stop();

 private:
  BusConnection::Kind kind_;
  std::unique_ptr<BusConnection> bus_;
  std::deque<sd_bus_slot*> slots_;
  bool running_ = false;
  std::string error_;
};

}  // namespace tollan
