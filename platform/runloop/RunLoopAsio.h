// Access to the Boost.Asio io_context behind a RunLoop, for the few folders that run sockets on
// the loop themselves. Kept apart so that Asio stays out of widely included headers.
#pragma once

#include <boost/asio/io_context.hpp>

#include "platform/runloop/RunLoop.h"

namespace tollan {

inline boost::asio::io_context& ioContext(RunLoop& loop) {
  return *static_cast<boost::asio::io_context*>(loop.nativeContext());
}

}  // namespace tollan
