#include "daemon/core/KVPushService.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>

#include "daemon/core/KVPushMessage.h"
#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "foundation/http/KVHTTPResponseBody.h"
#include "foundation/logging/KVLog.h"
#include "platform/runloop/RunLoopAsio.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kPort = "443";
constexpr double kKeepaliveInterval = 45.0;
constexpr double kKeepaliveEchoLimit = 30.0;
constexpr double kMaxReconnectDelay = 15.0;
// The platform's connection gave up on an opening or closing handshake after a while; without a
// limit a silent peer would hold the connector in "connecting" for ever.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// The service's texts are words and small JSON objects.
constexpr size_t kMessageLimit = 1024 * 1024;

std::mutex& hostMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& hostName() {
  static std::string host;
  return host;
}

// The service's text goes into a log line as it came, except that control characters are shown
// as escapes, so a message cannot forge or break lines of the log.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace {

// The system's trust store, and the peer's certificate required: Asio's default verifies nothing.
ssl::context makeClientContext() {
  ssl::context context(ssl::context::tls_client);
  beast::error_code ignored;
  // Without the store every peer fails verification, which is the safe outcome.
  context.set_default_verify_paths(ignored);
  context.set_verify_mode(ssl::verify_peer, ignored);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  return context;
}

}  // namespace

// One WebSocket connection over TLS to the push host. It reports to the channel while the channel
// is its delegate; clearing the delegate drops every handler of this connection that has not run
// yet, including ones already queued. Each asynchronous step holds the connection alive, so the
// channel may let it go at any time.
class KVPushSocket : public std::enable_shared_from_this<KVPushSocket> {
 public:
  KVPushSocket(asio::io_context& io, std::string host, KVPushService* delegate)
      : host_(std::move(host)),
        context_(makeClientContext()),
        resolver_(io),
        ws_(io, context_),
        delegate_(delegate) {}

  void setDelegate(KVPushService* delegate) { delegate_ = delegate; }

  void open() {
    resolver_.async_resolve(
        host_, kPort, beast::bind_front_handler(&KVPushSocket::onResolve, shared_from_this()));
  }

  void send(std::string text) {
    if (closing_)
      return;
    outbox_.push_back(std::move(text));
    if (opened_ && !writing_)
      writeNext();
  }

  void close() {
    if (closing_)
      return;
    closing_ = true;
    // A write under way still reads its message; only what waits behind it is dropped.
    outbox_.erase(writing_ ? std::next(outbox_.begin()) : outbox_.begin(), outbox_.end());
    if (ws_.is_open()) {
      ws_.async_close(
          websocket::close_code::normal,
          [self = shared_from_this()](const beast::error_code&) { self->closeTransport(); });
    } else {
      resolver_.cancel();
      closeTransport();
    }
  }

 private:
  void closeTransport() { beast::get_lowest_layer(ws_).close(); }

  void onResolve(const beast::error_code& ec, const tcp::resolver::results_type& results) {
    if (!delegate_)
      return;
    if (ec)
      return report(ec);
    beast::get_lowest_layer(ws_).expires_after(kHandshakeLimit);
    beast::get_lowest_layer(ws_).async_connect(
        results, beast::bind_front_handler(&KVPushSocket::onConnect, shared_from_this()));
  }

  void onConnect(const beast::error_code& ec, const tcp::endpoint&) {
    if (!delegate_)
      return;
    if (ec)
      return report(ec);
    // The peer's name is checked against the host we asked for, which also goes out as SNI.
    SSL* native = ws_.next_layer().native_handle();
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(native, host_.c_str()) != 1 ||
        SSL_set1_host(native, host_.c_str()) != 1) {
      return report(
          beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    ws_.next_layer().async_handshake(
        ssl::stream_base::client,
        beast::bind_front_handler(&KVPushSocket::onTLSHandshake, shared_from_this()));
  }

  void onTLSHandshake(const beast::error_code& ec) {
    if (!delegate_)
      return;
    if (ec)
      return report(ec);
    // From here the WebSocket layer keeps its own time for the opening and closing handshakes;
    // the channel's keepalive watches the open connection.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = kHandshakeLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.read_message_max(kMessageLimit);
    ws_.text(true);
    ws_.async_handshake(host_, "/",
                        beast::bind_front_handler(&KVPushSocket::onHandshake, shared_from_this()));
  }

  void onHandshake(const beast::error_code& ec) {
    if (!delegate_)
      return;
    if (ec)
      return report(ec);
    opened_ = true;
    readNext();
    delegate_->_socketDidOpen();
    if (delegate_ && !writing_ && !outbox_.empty())
      writeNext();
  }

  void readNext() {
    ws_.async_read(buffer_, beast::bind_front_handler(&KVPushSocket::onRead, shared_from_this()));
  }

  void onRead(const beast::error_code& ec, size_t) {
    if (!delegate_)
      return;
    if (ec)
      return report(ec);
    // Binary messages are not part of the protocol and are dropped unseen.
    if (ws_.got_text()) {
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      delegate_->_socketDidReceiveMessage(text);
      if (!delegate_)
        return;
    } else {
      buffer_.consume(buffer_.size());
    }
    readNext();
  }

  void writeNext() {
    writing_ = true;
    ws_.async_write(asio::buffer(outbox_.front()),
                    beast::bind_front_handler(&KVPushSocket::onWrite, shared_from_this()));
  }

  void onWrite(const beast::error_code& ec, size_t) {
    writing_ = false;
    if (!delegate_ || closing_)
      return;
    if (ec)
      return report(ec);
    outbox_.pop_front();
    if (!outbox_.empty())
      writeNext();
  }

  // A close frame from the peer and the end of the TCP stream (with or without the TLS close
  // notification) are a close by the peer; everything else is a failure.
  void report(const beast::error_code& ec) {
    KVPushService* delegate = delegate_;
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      delegate->_socketWasClosedByPeer();
    } else {
      delegate->_socketDidFail(ec.message());
    }
  }

  std::string host_;
  // The stream uses the context, so the context is declared first and goes last.
  ssl::context context_;
  tcp::resolver resolver_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool opened_ = false;
  bool writing_ = false;
  bool closing_ = false;
  KVPushService* delegate_;
};

// ---- KVPushService ---------------------------------------------------------------------------

void KVPushService::setHost(std::string host) {
  std::lock_guard<std::mutex> lock(hostMutex());
  hostName() = std::move(host);
}

std::string KVPushService::host() {
  std::lock_guard<std::mutex> lock(hostMutex());
  return hostName();
}

KVPushService::KVPushService(std::string clientID,
                             std::string credentials,
                             KVPushServiceDelegate* delegate)
    : delegate_(delegate),
      clientID_(std::move(clientID)),
      credentials_(std::move(credentials)),
      keepaliveCycleTimer_(tollan::RunLoop::main()),
      keepaliveTimeoutTimer_(tollan::RunLoop::main()),
      silentRestarts_(tollan::RunLoop::main()),
      loop_(tollan::RunLoop::main()) {}

KVPushService::~KVPushService() {
  _cancelSilentRestarts();
  _closeSocketConnection();
}

void KVPushService::start() {
  if (isOpened_)
    return;
  KVLogTrace(SHNotificationSvc, "Starting");
  isOpened_ = true;
  isAuthenticated_ = false;
  if (socket_) {
    _closeSocketConnection();
    socket_.reset();
  }
  socket_ = std::make_shared<KVPushSocket>(tollan::ioContext(loop_), host(), this);
  socket_->open();
}

void KVPushService::stop() {
  // A reconnect may still be pending after a refused login, when the channel no longer counts as
  // opened.
  _cancelSilentRestarts();
  if (!isOpened_)
    return;
  isOpened_ = false;
  isAuthenticated_ = false;
  _closeSocketConnection();
}

void KVPushService::stopImmediately() {
  _cancelSilentRestarts();
  _closeSocketConnection();
}

void KVPushService::_closeSocketConnection() {
  _stopKeepaliveCycles();
  isAuthenticated_ = false;
  if (socket_) {
    socket_->close();
    socket_->setDelegate(nullptr);
  }
}

void KVPushService::_startKeepaliveCycles() {
  if (!keepaliveCycleTimer_.isValid())
    KVLogTrace(SHNotificationSvc, "Starting keepalive cycles");
  keepaliveCycleTimer_.startRepeating(tollan::seconds(kKeepaliveInterval),
                                      [this] { _keepaliveCycleTimerDidFire(); });
}

void KVPushService::_stopKeepaliveCycles() {
  if (keepaliveCycleTimer_.isValid())
    KVLogTrace(SHNotificationSvc, "Stopping keepalive cycles");
  keepaliveTimeoutTimer_.invalidate();
  keepaliveCycleTimer_.invalidate();
}

void KVPushService::_keepaliveCycleTimerDidFire() {
  keepaliveTimeoutTimer_.invalidate();
  KVLogTrace(SHNotificationSvc, "keepalive");
  if (socket_)
    socket_->send("k");
  keepaliveTimeoutTimer_.start(tollan::seconds(kKeepaliveEchoLimit),
                               [this] { _keepaliveTimeoutTimerDidFire(); });
}

void KVPushService::_keepaliveTimeoutTimerDidFire() {
  KVLogInfo(SHNotificationSvc, "Did not receive keepalive echo in time");
  keepaliveTimeoutTimer_.invalidate();
  _closeSocketConnection();
  if (KVPushServiceDelegate* delegate = delegate_)
    delegate->pushServiceWasInterrupted(this);
}

void KVPushService::_scheduleSilentRestart() {
  // The pause is drawn from the process's generator, which the daemon seeds at start.
  const float r = static_cast<float>(random());
  const double delay = r * kMaxReconnectDelay * std::ldexp(1.0, -31);
  KVLogInfo(SHNotificationSvc, "Received remote reconnect request, will execute in %fs", delay);
  silentRestarts_.callAfter(tollan::seconds(delay), [this] {
    _closeSocketConnection();
    isOpened_ = false;
    isAuthenticated_ = false;
    start();
  });
}

void KVPushService::_cancelSilentRestarts() {
  silentRestarts_.cancelAll();
}

void KVPushService::_socketDidOpen() {
  // The client ID only: the token, or any part of it, never goes into the log.
  KVLogDebug(SHNotificationSvc, "Authenticating as %s", clientID_.c_str());
  socket_->send(clientID_);
  socket_->send(credentials_);
}

void KVPushService::_socketDidReceiveMessage(std::string_view text) {
  KVPushMessage message = KVPushClassifyMessage(text);
  switch (message.kind) {
    case KVPushMessageKind::Accepted:
      KVLogTrace(SHNotificationSvc, "Socket authentication succeeded");
      isAuthenticated_ = true;
      _startKeepaliveCycles();
      if (KVPushServiceDelegate* delegate = delegate_)
        delegate->pushServiceDidStart(this);
      return;
    case KVPushMessageKind::Refused:
      KVLogError(SHNotificationSvc, "Socket authentication failed");
      _closeSocketConnection();
      isOpened_ = false;
      if (KVPushServiceDelegate* delegate = delegate_)
        delegate->pushServiceDidFailToStartWithError(this, KVPushServiceErrorAuthenticationRefused);
      return;
    case KVPushMessageKind::Reconnect:
      _scheduleSilentRestart();
      return;
    case KVPushMessageKind::Notification:
      KVLogDebug(SHNotificationSvc, "Received notification");
      if (KVPushServiceDelegate* delegate = delegate_)
        delegate->pushServiceDidReceiveNotificationWithPayload(this, nlohmann::json());
      return;
    case KVPushMessageKind::KeepaliveEcho:
      KVLogTrace(SHNotificationSvc, "keepalive echo");
      KVServiceReachabilityMonitor::reportNetworkActivity();
      keepaliveTimeoutTimer_.invalidate();
      return;
    case KVPushMessageKind::Payload:
      KVLogDebug(SHNotificationSvc, "Received notification with payload");
      if (KVPushServiceDelegate* delegate = delegate_)
        delegate->pushServiceDidReceiveNotificationWithPayload(this, message.payload);
      return;
    case KVPushMessageKind::Unknown:
      // Cut as an HTTP answer is: one odd message must not fill the log.
      KVLogError(SHNotificationSvc, "Received unknown message: %s",
                 printable(KVHTTPResponseLogText(text)).c_str());
      return;
  }
}

void KVPushService::_socketDidFail(const std::string& description) {
  const bool wasAuthenticated = isAuthenticated_;
  _closeSocketConnection();
  KVLogError(SHNotificationSvc, "Socket connection failed (%s)", description.c_str());
  if (KVPushServiceDelegate* delegate = delegate_) {
    if (wasAuthenticated)
      delegate->pushServiceWasInterrupted(this);
    else
      delegate->pushServiceDidFailToStartWithError(this, KVPushServiceErrorConnectionFailed);
  }
}

void KVPushService::_socketWasClosedByPeer() {
  const bool wasAuthenticated = isAuthenticated_;
  _closeSocketConnection();
  if (wasAuthenticated) {
    KVLogError(SHNotificationSvc, "Socket was closed by peer");
    if (KVPushServiceDelegate* delegate = delegate_)
      delegate->pushServiceWasInterrupted(this);
  } else if (KVPushServiceDelegate* delegate = delegate_) {
    delegate->pushServiceDidFailToStartWithError(this, KVPushServiceErrorConnectionFailed);
  }
}
