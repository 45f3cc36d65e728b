#include "testing/bus/ScopedSystemBus.h"

namespace tollan {

ScopedSystemBus::ScopedSystemBus(Daemon daemon, RunLoop& loop) {
  // The bus must run before the connection opens: it reads the address once.
  if (daemon == kStartPrivateBus)
    privateBus_ = std::make_unique<PrivateBus>();
  connection_ = std::make_unique<BusConnection>(loop);
  previous_ = BusConnection::setSystem(connection_.get());
}

ScopedSystemBus::~ScopedSystemBus() {
  BusConnection::setSystem(previous_);
  connection_.reset();
  privateBus_.reset();
}

}  // namespace tollan
