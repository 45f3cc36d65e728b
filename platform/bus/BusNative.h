// The raw sd-bus connection behind a BusConnection, for method calls in both directions (the
// daemon server's well-known name, agents' exported objects). Kept apart from BusConnection.h so
// that the sd-bus headers reach only the files that make such calls.
//
// The connection belongs to the BusConnection: do not unref, close or process it yourself, and
// call BusConnection::processSoon() after a synchronous call (sd_bus_call and friends).
#pragma once

#include <systemd/sd-bus.h>

#include "platform/bus/BusConnection.h"

namespace tollan {

// nullptr while the connection is closed. A reopened connection is a new sd_bus object, so do
// not keep the pointer (or slots made with it) beyond a disconnect.
sd_bus* sdBus(BusConnection& connection);

}  // namespace tollan
