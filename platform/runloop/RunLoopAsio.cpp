/*
 * Turns Asio completions into calls on the run loop: posted handlers run its tasks, one steady
 * timer fires its due timers, and descriptor waits report readiness. An Asio wait completes once,
 * so a Watch starts another after each delivery until it is detached. Cancelling cannot recall a
 * completion that is already queued, so watches and the deadline both test for staleness before
 * they call the loop.
 */
#include "platform/runloop/RunLoopAsio.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

namespace tollan {

namespace asio = boost::asio;

struct AsioRunLoopBackend::Watch : std::enable_shared_from_this<Watch> {
  // The watch works on a duplicate of the caller's descriptor: the reactor registers each
  // descriptor once, and a duplicate lets a new watch of the same descriptor start before the old
  // one is gone (even from within the old one's handler), and leaves the caller's own to close.
  Watch(AsioRunLoopBackend& backend, uint64_t id, int fd, unsigned events)
      : backend(backend),
        id(id),
        events(events),
        descriptor(backend.io_, fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}

  // Closing aborts the waits in progress; the flag stops a completion that was queued as a success
  // before the close.
  void detach() {
    alive = false;
    boost::system::error_code ec;
    descriptor.close(ec);
  }
  // Keeps at most one wait per direction. With events 3, after a read completes only readArmed is
  // false, so the read wait is renewed and the pending write wait is left alone.
  void arm() {
    if (!alive)
      return;
    auto self = shared_from_this();
    if ((events & FdWatch::kRead) && !readArmed) {
      readArmed = true;
      descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                            [self](const boost::system::error_code& ec) {
                              self->readArmed = false;
                              self->deliver(ec, FdWatch::kRead);
                            });
    }
    if ((events & FdWatch::kWrite) && !writeArmed) {
      writeArmed = true;
      descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                            [self](const boost::system::error_code& ec) {
                              self->writeArmed = false;
                              self->deliver(ec, FdWatch::kWrite);
                            });
    }
  }
  void deliver(const boost::system::error_code& ec, unsigned ready) {
    if (!alive || ec == asio::error::operation_aborted)
      return;
    backend.loop().dispatchReady(id, ready);
    // The handler may have removed this watch; arm() then sees alive false and does nothing. The
    // completion's own reference keeps the object valid until here.
    arm();
  }

  AsioRunLoopBackend& backend;
  uint64_t id;
  unsigned events;
  asio::posix::stream_descriptor descriptor;
  bool alive = true;
  bool readArmed = false;
  bool writeArmed = false;
};

AsioRunLoopBackend::AsioRunLoopBackend() = default;

AsioRunLoopBackend::~AsioRunLoopBackend() {
  // Pending waits hold references to their watches, so emptying the map alone would not close the
  // descriptors.
  for (auto& [id, watch] : watches_)
    watch->detach();
}

void AsioRunLoopBackend::wakeUp() {
  asio::post(io_, [this] { loop().runPostedTasks(); });
}

void AsioRunLoopBackend::watch(uint64_t id, int fd, unsigned events) {
  auto watch = std::make_shared<Watch>(*this, id, fd, events);
  watches_[id] = watch;
  watch->arm();
}

void AsioRunLoopBackend::unwatch(uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end())
    return;
  it->second->detach();
  watches_.erase(it);
}

void AsioRunLoopBackend::setDeadline(std::optional<RealTime> when) {
  // Cancelling queues the old wait's handler; the generation keeps it from firing the timers.
  uint64_t generation = ++deadlineGeneration_;
  deadline_.cancel();
  if (!when)
    return;
  deadline_.expires_at(*when);
  deadline_.async_wait([this, generation](const boost::system::error_code& ec) {
    // A wait that expired before the cancel arrives without an error; only its older generation
    // gives it away.
    if (ec || generation != deadlineGeneration_)
      return;
    loop().fireDueTimers();
  });
}

void AsioRunLoopBackend::run() {
  stopRequested_.store(false);
  while (!stopRequested_.load())
    io_.run_one();
}

void AsioRunLoopBackend::stop() {
  stopRequested_.store(true);
  // The empty handler makes a blocked run_one() return, so that run() reads the flag again.
  asio::post(io_, [] {});
}

void AsioRunLoopBackend::runPending() {
  io_.poll();
}

void AsioRunLoopBackend::runOnce(std::chrono::steady_clock::duration maxWait) {
  io_.run_one_for(maxWait);
  // The wait above runs at most one handler; this runs whatever else is ready, without waiting.
  io_.poll();
}

asio::io_context& ioContext(RunLoop& loop) {
  auto* asioBackend = dynamic_cast<AsioRunLoopBackend*>(&loop.backend());
  if (!asioBackend) {
    std::fprintf(stderr, "ioContext(): this run loop does not run on the Asio backend\n");
    std::abort();
  }
  return asioBackend->context();
}

}  // namespace tollan
