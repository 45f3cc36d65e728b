/*
 * Runs the TCP probe and the reachability watch against loopback addresses, with callbacks
 * delivered through a RunLoop on the test's own thread. The tests run that loop until a result or
 * a time limit, and then a little longer where a second or late report would be an error. Names
 * under .invalid are reserved by standard and do not resolve, which gives the failure cases.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "platform/net/Reachability.h"
#include "platform/net/TcpProbe.h"

namespace tollan::net {
namespace {

// A listening socket on a free loopback port.
struct Listener {
  // Port 0 from the zeroed address makes the kernel pick a free port, which getsockname then reads
  // back. A client can connect without an accept here, since the kernel completes handshakes into
  // the backlog.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0)
      close(fd);
  }
  int fd;
  uint16_t port;
};

std::optional<TcpProbe::Event> probe(const std::string& host, uint16_t port,
                                     std::optional<SocksProxy> proxy = std::nullopt) {
  RunLoop loop;
  std::optional<TcpProbe::Event> event;
  int calls = 0;
  TcpProbe p(loop, host, port, [&](TcpProbe::Event e) {
    event = e;
    ++calls;
  }, proxy);
  EXPECT_TRUE(p.start());
  loop.runUntil([&] { return event.has_value(); }, std::chrono::seconds(5));
  // Extra time for a second callback to show itself; the count must still be at most 1.
  loop.runFor(std::chrono::milliseconds(20));
  EXPECT_LE(calls, 1);
  return event;
}

TEST(TcpProbeTest, OpenOnAListenerErrorOnAClosedPortOrAnUnknownName) {
  Listener open;
  EXPECT_EQ(probe("127.0.0.1", open.port), TcpProbe::kOpenCompleted);
  EXPECT_EQ(probe("localhost", open.port), TcpProbe::kOpenCompleted);
  uint16_t closed;
  {
    // The end of this block closes the socket, which leaves a port number on which nothing
    // listens.
    Listener l;
    closed = l.port;
  }
  EXPECT_EQ(probe("127.0.0.1", closed), TcpProbe::kErrorOccurred);
  EXPECT_EQ(probe("no-such-host.invalid", 80), TcpProbe::kErrorOccurred);
}

TEST(TcpProbeTest, GoesThroughASocks5Proxy) {
  Listener proxy;
  std::string request;
  // Runs on its own thread because probe() keeps this one busy in the loop.
  std::thread server([&] {
    int c = accept(proxy.fd, nullptr, nullptr);
    char buf[512];
    ssize_t n = recv(c, buf, 3, MSG_WAITALL);
    if (n == 3 && buf[0] == 5) {
      send(c, "\x05\x00", 2, MSG_NOSIGNAL);
      n = recv(c, buf, sizeof buf, 0);
      request.assign(buf, n > 0 ? n : 0);
      send(c, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL);
    }
    close(c);
  });
  EXPECT_EQ(probe("api.example", 80, SocksProxy{"127.0.0.1", proxy.port}),
            TcpProbe::kOpenCompleted);
  server.join();
  // Version 5, connect, reserved, name type, length 11, the name, then port 80 in network order: 4
  // + 1 + 11 + 2 = 18 bytes. The length is passed because the text holds zero bytes, and the
  // literal is split so that the hex escape does not swallow the "a".
  EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0b" "api.example\x00\x50", 18));
}

TEST(TcpProbeTest, CloseBeforeTheResultDeliversNothing) {
  RunLoop loop;
  Listener open;
  int calls = 0;
  TcpProbe p(loop, "127.0.0.1", open.port, [&](TcpProbe::Event) { ++calls; }, std::nullopt);
  p.start();
  p.close();
  loop.runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 0);
}

// A missing port becomes 1080, while 99999 does not fit 16 bits and refuses the whole setting.
TEST(TcpProbeTest, ParsesSocksProxySettings) {
  struct Case {
    const char* value;
    std::optional<std::string> host;
    uint16_t port;
  } cases[] = {
      {"socks5://proxy.lan:9050", "proxy.lan", 9050}, {"socks5h://10.0.0.1:1081/", "10.0.0.1", 1081},
      {"socks://p", "p", 1080},  {"[::1]:1085", "::1", 1085},
      {"http://proxy:3128", std::nullopt, 0},   {"socks5://p:99999", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto p = parseSocksProxy(c.value);
    ASSERT_EQ(p.has_value(), c.host.has_value()) << c.value;
    if (p) {
      EXPECT_EQ(p->host, *c.host) << c.value;
      EXPECT_EQ(p->port, c.port) << c.value;
    }
  }
}

TEST(ReachabilityWatchTest, ReportsSoonAfterStartAndNothingAfterStop) {
  RunLoop loop;
  std::vector<bool> reports;
  ReachabilityWatch watch(loop, "127.0.0.1", [&](bool r) { reports.push_back(r); });
  watch.start();
  EXPECT_TRUE(loop.runUntil([&] { return !reports.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(reports, std::vector<bool>{true});

  ReachabilityWatch unknown(loop, "no-such-host.invalid", [&](bool r) { reports.push_back(r); });
  unknown.start();
  EXPECT_TRUE(loop.runUntil([&] { return reports.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_FALSE(reports[1]);

  ReachabilityWatch stopped(loop, "127.0.0.1", [&](bool r) { reports.push_back(r); });
  stopped.start();
  // The resolver thread may still be running here; stop() raises the generation, so a late answer
  // is dropped and the count stays 2.
  stopped.stop();
  loop.runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace tollan::net
