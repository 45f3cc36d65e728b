// A plain TCP connection attempt to a host by name, made on the run loop, for telling whether a
// service can be reached. Nothing is sent or read. When the process's standard proxy variables
// name a SOCKS5 proxy (ALL_PROXY, all_proxy, SOCKS_PROXY, socks_proxy, read once), the connection
// goes through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runloop/RunLoop.h"

namespace tollan::net {

struct SocksProxy {
  std::string host;
  uint16_t port = 1080;
};

// The SOCKS proxy of the process's environment, read on first use.
const std::optional<SocksProxy>& systemSocksProxy();
// Parses "socks5://host:port", "socks5h://host:port", "socks://host:port" or "host:port".
std::optional<SocksProxy> parseSocksProxy(const std::string& value);

class TcpProbe {
 public:
  enum Event { kOpenCompleted = 1, kErrorOccurred = 8 };
  using Handler = std::function<void(Event)>;

  TcpProbe(RunLoop& loop, std::string host, uint16_t port, Handler handler,
           std::optional<SocksProxy> proxy = systemSocksProxy());
  ~TcpProbe();
  TcpProbe(const TcpProbe&) = delete;
  TcpProbe& operator=(const TcpProbe&) = delete;

  // Starts the attempt; the one event arrives later on the loop. Answers false when no socket
  // could be made at all.
  bool start();
  // Stops the attempt; no event is delivered after it.
  void close();

  struct State;  // shared with the resolver thread and the loop's handlers

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tollan::net
