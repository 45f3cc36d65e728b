#include "platform/net/Reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace tollan::net {

// Shared with resolver threads, which may outlive the watch: they post only while `loop` is set.
struct ReachabilityWatch::State {
  std::mutex mutex;
  RunLoop* loop = nullptr;
  uint64_t generation = 0;
};

namespace {
// How long a burst of kernel change reports may last before it counts as one change.
constexpr auto kSettle = std::chrono::milliseconds(200);
}  // namespace

ReachabilityWatch::ReachabilityWatch(RunLoop& loop, std::string host, Report report)
    : loop_(loop),
      host_(std::move(host)),
      report_(std::move(report)),
      state_(std::make_shared<State>()),
      settle_(loop) {}

ReachabilityWatch::~ReachabilityWatch() {
  stop();
}

bool ReachabilityWatch::start() {
  stop();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->loop = &loop_;
    ++state_->generation;
  }
  netlink_ = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  bool subscribed = false;
  if (netlink_ >= 0) {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                     RTMGRP_IPV6_ROUTE;
    if (bind(netlink_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      subscribed = true;
      watch_ = std::make_unique<FdWatch>(loop_, netlink_, FdWatch::kRead, [this](unsigned) {
        char buffer[8192];
        while (recv(netlink_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        scheduleCheck(kSettle);
      });
    } else {
      ::close(netlink_);
      netlink_ = -1;
    }
  }
  // The first report follows as soon as the host's name is resolved.
  scheduleCheck(Clock::Duration::zero());
  return subscribed;
}

void ReachabilityWatch::stop() {
  settle_.invalidate();
  watch_.reset();
  if (netlink_ >= 0)
    ::close(netlink_);
  netlink_ = -1;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->loop = nullptr;
  ++state_->generation;
}

void ReachabilityWatch::scheduleCheck(Clock::Duration delay) {
  settle_.start(delay, [this] { check(); });
}

void ReachabilityWatch::check() {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    generation = state_->generation;
  }
  std::shared_ptr<State> state = state_;
  std::string host = host_;
  // The watch may be gone when the answer comes: the report goes through the state, checked on
  // the loop, and never touches `this` unless the generation still matches.
  std::thread([state, host, generation, this] {
    bool reachable = hostHasRoute(host);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->loop || state->generation != generation)
      return;
    state->loop->post([state, generation, reachable, this] {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->loop || state->generation != generation)
          return;
      }
      if (report_)
        report_(reachable);
    });
  }).detach();
}

bool ReachabilityWatch::hostHasRoute(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), "80", &hints, &result) != 0)
    return false;
  bool routed = false;
  for (addrinfo* ai = result; ai && !routed; ai = ai->ai_next) {
    int s = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
      continue;
    // Connecting a datagram socket sends nothing; it only asks the kernel for a route.
    routed = connect(s, ai->ai_addr, ai->ai_addrlen) == 0;
    ::close(s);
  }
  freeaddrinfo(result);
  return routed;
}

}  // namespace tollan::net
