// The daemon's push channel to the service: one secure WebSocket connection to the push host on
// port 443. Right after the connection opens the channel logs in with its client ID and the
// account token, then sends a keepalive every 45 s and expects each to be echoed within 30 s. It
// hands the service's notifications to its delegate and reconnects quietly, after a random pause,
// when the service asks it to.
//
// The service connector owns one channel per connection attempt:
//
//   KVPushService::setHost(TOLLAN_PUSH_HOST);            // once, at daemon start
//   auto channel = std::make_unique<KVPushService>("com.kelvane.tollan.sensor.17", token, this);
//   channel->start();
//   ... pushServiceDidStart(), later perhaps pushServiceWasInterrupted() ...
//   channel.reset();                                       // no report arrives after this
//
// Every report to the delegate is the last thing the channel does in that call chain, so the
// delegate may destroy the channel inside it. After stop(), stopImmediately() or destruction,
// nothing of the old connection reaches the delegate, and a pending quiet reconnect is dropped.
//
// Main thread only: the socket, the timers and the delayed reconnect all run on the main RunLoop
// (and its io_context).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runloop/DelayedCalls.h"
#include "platform/runloop/RunLoop.h"

class KVPushService;
class KVPushSocket;

// Failure codes of pushServiceDidFailToStartWithError().
enum KVPushServiceError : int {
  // The connection failed, or was closed, before the login was accepted.
  KVPushServiceErrorConnectionFailed = 0,
  // The service answered "no" to the login.
  KVPushServiceErrorAuthenticationRefused = 3,
};

class KVPushServiceDelegate {
 public:
  virtual ~KVPushServiceDelegate() = default;
  // A login was accepted (also the one that ends a quiet reconnect, and a repeated "yes").
  virtual void pushServiceDidStart(KVPushService*) {}
  // The channel did not start; the owner is expected to stop and release it.
  virtual void pushServiceDidFailToStartWithError(KVPushService*, int /*error*/) {}
  // An authenticated channel was lost; the owner is expected to stop and release it.
  virtual void pushServiceWasInterrupted(KVPushService*) {}
  // `payload` is the parsed JSON object or array, or null for a notification without payload.
  virtual void pushServiceDidReceiveNotificationWithPayload(KVPushService*,
                                                            const nlohmann::json& /*payload*/) {}
};

class KVPushService {
 public:
  // The push host of every channel created afterwards; the daemon sets it once at start.
  static void setHost(std::string host);
  static std::string host();

  // Copies both strings and keeps the delegate without owning it; connects only on start().
  KVPushService(std::string clientID, std::string credentials, KVPushServiceDelegate* delegate);
  virtual ~KVPushService();
  KVPushService(const KVPushService&) = delete;
  KVPushService& operator=(const KVPushService&) = delete;

  // Opens a new connection and logs in; nothing when already opened.
  virtual void start();
  // Closes the connection; nothing is reported. Nothing when not opened.
  virtual void stop();
  // Closes the connection at once, before a forced sleep; nothing is reported. The channel counts
  // as opened still, so the owner releases it right after.
  virtual void stopImmediately();

  bool isOpened() const { return isOpened_; }
  bool isAuthenticated() const { return isAuthenticated_; }

 private:
  friend class KVPushSocket;

  void _closeSocketConnection();
  void _startKeepaliveCycles();
  void _stopKeepaliveCycles();
  void _keepaliveCycleTimerDidFire();
  void _keepaliveTimeoutTimerDidFire();
  void _scheduleSilentRestart();
  void _cancelSilentRestarts();

  // What the current connection tells the channel.
  void _socketDidOpen();
  void _socketDidReceiveMessage(std::string_view text);
  void _socketDidFail(const std::string& description);
  void _socketWasClosedByPeer();

  KVPushServiceDelegate* delegate_;
  std::string clientID_;
  std::string credentials_;
  bool isOpened_ = false;
  bool isAuthenticated_ = false;
  tollan::Timer keepaliveCycleTimer_;
  tollan::Timer keepaliveTimeoutTimer_;
  std::shared_ptr<KVPushSocket> socket_;
  // Quiet reconnects asked for by the service and not yet due; each fires once.
  tollan::DelayedCalls silentRestarts_;
  tollan::RunLoop& loop_;
};
