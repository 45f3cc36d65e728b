#include "platform/net/TcpProbe.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tollan::net {

std::optional<SocksProxy> parseSocksProxy(const std::string& value) {
  std::string v = value;
  for (const char* scheme : {"socks5h://", "socks5://", "socks://"}) {
    if (v.rfind(scheme, 0) == 0) {
      v = v.substr(strlen(scheme));
      break;
    }
  }
  if (v.find("://") != std::string::npos)
    return std::nullopt;  // another kind of proxy: not used for this test
  while (!v.empty() && v.back() == '/')
    v.pop_back();
  if (v.empty())
    return std::nullopt;
  SocksProxy proxy;
  std::string port;
  if (v.front() == '[') {
    size_t close = v.find(']');
    if (close == std::string::npos)
      return std::nullopt;
    if (close + 1 < v.size()) {
      if (v[close + 1] != ':')
        return std::nullopt;
      port = v.substr(close + 2);
      if (port.empty())
        return std::nullopt;
    }
    v = v.substr(1, close - 1);
  } else if (size_t colon = v.rfind(':'); colon != std::string::npos) {
    port = v.substr(colon + 1);
    v = v.substr(0, colon);
    if (port.empty())
      return std::nullopt;
  }
  if (!port.empty()) {
    char* end = nullptr;
    long p = strtol(port.c_str(), &end, 10);
    if (*end || p <= 0 || p > 65535)
      return std::nullopt;
    proxy.port = static_cast<uint16_t>(p);
  }
  if (v.empty())
    return std::nullopt;
  proxy.host = v;
  return proxy;
}

const std::optional<SocksProxy>& systemSocksProxy() {
  static const std::optional<SocksProxy> proxy = [] {
    for (const char* name : {"ALL_PROXY", "all_proxy", "SOCKS_PROXY", "socks_proxy"}) {
      const char* value = getenv(name);
      if (!value || !*value)
        continue;
      std::string v = value;
      if (v.rfind("socks", 0) == 0 || std::string(name).find("SOCKS") != std::string::npos ||
          std::string(name).find("socks") != std::string::npos)
        return parseSocksProxy(v);
    }
    return std::optional<SocksProxy>();
  }();
  return proxy;
}

struct TcpProbe::State {
  std::mutex mutex;
  RunLoop* loop = nullptr;  // cleared by close(); resolver threads post only while set
  uint64_t generation = 0;

  // Loop thread only.
  int fd = -1;
  std::unique_ptr<FdWatch> watch;
  std::string host;
  uint16_t port = 0;
  std::optional<SocksProxy> proxy;
  Handler handler;
  std::string pending;  // bytes still to send to the proxy
  std::string reply;    // bytes read from the proxy
  int socksStep = 0;    // 0 connecting, 1 greeting sent, 2 connect sent
};

TcpProbe::TcpProbe(RunLoop& loop, std::string host, uint16_t port, Handler handler,
                   std::optional<SocksProxy> proxy)
    : state_(std::make_shared<State>()) {
  state_->loop = &loop;
  state_->host = std::move(host);
  state_->port = port;
  state_->handler = std::move(handler);
  state_->proxy = std::move(proxy);
}

TcpProbe::~TcpProbe() {
  close();
}

namespace {

void finish(const std::shared_ptr<TcpProbe::State>& s, TcpProbe::Event event) {
  TcpProbe::Handler handler = s->handler;
  s->watch.reset();
  if (s->fd >= 0)
    ::close(s->fd);
  s->fd = -1;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->loop = nullptr;
    ++s->generation;
  }
  s->handler = nullptr;
  if (handler)
    handler(event);
}

void onReady(const std::shared_ptr<TcpProbe::State>& s, unsigned ready);

void arm(const std::shared_ptr<TcpProbe::State>& s, RunLoop& loop, unsigned events) {
  std::weak_ptr<TcpProbe::State> weak = s;
  s->watch = std::make_unique<FdWatch>(loop, s->fd, events, [weak](unsigned ready) {
    if (auto strong = weak.lock())
      onReady(strong, ready);
  });
}

void onReady(const std::shared_ptr<TcpProbe::State>& s, unsigned ready) {
  RunLoop* loop;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    loop = s->loop;
  }
  if (!loop || s->fd < 0)
    return;
  if (s->socksStep == 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      finish(s, TcpProbe::kErrorOccurred);
      return;
    }
    if (!s->proxy) {
      finish(s, TcpProbe::kOpenCompleted);
      return;
    }
    // SOCKS5, no authentication.
    s->pending = std::string("\x05\x01\x00", 3);
    s->socksStep = 1;
  }
  if ((ready & FdWatch::kWrite) && !s->pending.empty()) {
    ssize_t n = send(s->fd, s->pending.data(), s->pending.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) {
      finish(s, TcpProbe::kErrorOccurred);
      return;
    }
    if (n > 0)
      s->pending.erase(0, n);
  }
  if (ready & FdWatch::kRead) {
    char buffer[512];
    ssize_t n = recv(s->fd, buffer, sizeof buffer, 0);
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
      finish(s, TcpProbe::kErrorOccurred);
      return;
    }
    if (n > 0)
      s->reply.append(buffer, n);
  }
  if (s->socksStep == 1 && s->reply.size() >= 2) {
    if (s->reply[0] != 5 || s->reply[1] != 0) {
      finish(s, TcpProbe::kErrorOccurred);
      return;
    }
    s->reply.erase(0, 2);
    std::string request("\x05\x01\x00\x03", 4);
    std::string host = s->host.substr(0, 255);
    request.push_back(static_cast<char>(host.size()));
    request += host;
    request.push_back(static_cast<char>(s->port >> 8));
    request.push_back(static_cast<char>(s->port & 0xff));
    s->pending += request;
    s->socksStep = 2;
  } else if (s->socksStep == 2 && s->reply.size() >= 2) {
    finish(s, s->reply[0] == 5 && s->reply[1] == 0 ? TcpProbe::kOpenCompleted
                                                   : TcpProbe::kErrorOccurred);
    return;
  }
  arm(s, *loop, s->pending.empty() ? FdWatch::kRead : FdWatch::kRead | FdWatch::kWrite);
}

void connectTo(const std::shared_ptr<TcpProbe::State>& s, RunLoop& loop,
               std::vector<char> address, int family) {
  s->fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->fd < 0) {
    finish(s, TcpProbe::kErrorOccurred);
    return;
  }
  int rc = connect(s->fd, reinterpret_cast<const sockaddr*>(address.data()),
                   static_cast<socklen_t>(address.size()));
  if (rc != 0 && errno != EINPROGRESS) {
    finish(s, TcpProbe::kErrorOccurred);
    return;
  }
  arm(s, loop, FdWatch::kWrite);
}

}  // namespace

bool TcpProbe::start() {
  std::shared_ptr<State> s = state_;
  std::string host = s->proxy ? s->proxy->host : s->host;
  uint16_t port = s->proxy ? s->proxy->port : s->port;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->loop || host.empty())
      return false;
    generation = s->generation;
  }
  // Resolve off the loop; the connection itself is made on it.
  std::thread([s, host, port, generation] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    std::vector<char> address;
    int family = AF_INET;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) == 0 && result) {
      const char* bytes = reinterpret_cast<const char*>(result->ai_addr);
      address.assign(bytes, bytes + result->ai_addrlen);
      family = result->ai_family;
      freeaddrinfo(result);
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    if (!s->loop || s->generation != generation)
      return;
    s->loop->post([s, generation, address = std::move(address), family] {
      RunLoop* loop;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (!s->loop || s->generation != generation)
          return;
        loop = s->loop;
      }
      if (address.empty())
        finish(s, kErrorOccurred);
      else
        connectTo(s, *loop, address, family);
    });
  }).detach();
  return true;
}

void TcpProbe::close() {
  if (!state_)
    return;
  state_->watch.reset();
  if (state_->fd >= 0)
    ::close(state_->fd);
  state_->fd = -1;
  state_->handler = nullptr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->loop = nullptr;
  ++state_->generation;
}

}  // namespace tollan::net
