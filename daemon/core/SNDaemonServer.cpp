#include "daemon/core/SNDaemonServer.h"

#include <errno.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <set>
#include <utility>

#include "foundation/logging/KVLog.h"
#include "platform/bus/BusCall.h"

using tollan::BusCall;
using tollan::BusConnection;
using tollan::BusMessage;

namespace {

constexpr char kBusDaemonName[] = "org.freedesktop.DBus";
constexpr char kBusDaemonPath[] = "/org/freedesktop/DBus";
constexpr char kBusDaemonInterface[] = "org.freedesktop.DBus";
constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
constexpr char kLogindSession[] = "org.freedesktop.login1.Session";
constexpr char kLogindSeat[] = "org.freedesktop.login1.Seat";
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";
// Callers remembered with their uid; a caller's unique name is never reused on a bus.
constexpr size_t kMaxCachedUids = 1024;
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// Agents report their own user names; what reaches the log stays printable and short.
constexpr size_t kMaxUsernameLength = 64;

std::string printableUsername(const char* name) {
  std::string out;
  for (const char* p = name; p && *p && out.size() < kMaxUsernameLength; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out;
}

bool failed(sd_bus_message* reply) {
  return !reply || sd_bus_message_is_method_error(reply, nullptr) > 0;
}

std::string errorName(sd_bus_message* reply) {
  const sd_bus_error* e = reply ? sd_bus_message_get_error(reply) : nullptr;
  return e && e->name ? e->name : "";
}

// logind is absent, rather than unable to answer for this caller. Where logind is installed but
// nothing runs it (a container, a chroot), the bus tries its activation file and answers with
// one of its Spawn errors: absent as well.
bool isAbsentService(sd_bus_message* reply) {
  std::string name = errorName(reply);
  return !reply || name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
         name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0;
}

const std::function<int(sd_bus_message*)> kNoArguments;

int nameRequested(sd_bus_message* reply, void*, sd_bus_error*) {
  if (failed(reply)) {
    KVLogError(TDDaemonServer, "Could not register the name %s: %s", SNDaemonServerBusName,
               BusMessage(reply).errorText().c_str());
  }
  return 0;
}

}  // namespace

struct SNDaemonServerAccess {
  static int handleMethod(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<SNDaemonServer*>(userdata)->_received(m);
    return 1;
  }
};

// One incoming call of an agent, answered when the request that serves it ends.
struct SNDaemonServer::Call {
  Call(BusConnection& b, sd_bus_message* m) : bus(b), message(m), sender(message.sender()) {
    const char* name = sd_bus_message_get_member(m);
    member = name ? name : "";
  }
  ~Call() {
    // A request dropped unanswered (the server went away) still ends the agent's wait.
    if (!replied)
      replyError(SD_BUS_ERROR_FAILED, "The daemon server is gone");
  }

  void reply() { _finish(sd_bus_reply_method_return(message.get(), nullptr)); }
  void replyBool(bool value) {
    _finish(sd_bus_reply_method_return(message.get(), "b", value ? 1 : 0));
  }
  void replyError(const char* name, const char* text) {
    _finish(sd_bus_reply_method_errorf(message.get(), name, "%s", text));
  }
  void _finish(int r) {
    replied = true;
    if (r < 0 && r != -ENOTCONN)
      KVLogWarning(TDDaemonServer, "Could not answer %s of client %s: %s", member.c_str(),
                   sender.c_str(), strerror(-r));
    bus.processSoon();
  }

  BusConnection& bus;
  BusMessage message;
  SNDaemonClientHandle sender;
  std::string member;
  bool flag = false;  // the argument of startSurveillanceForClient
  bool replied = false;
  int64_t uid = -1;  // the caller's, -1 when the bus could not tell
};

namespace {

SNDaemonServer& processServer() {
  static SNDaemonServer* server = new SNDaemonServer();
  return *server;
}

}  // namespace

tollan::ProcessDefault<SNDaemonServer>& SNDaemonServer::processDefault() {
  static tollan::ProcessDefault<SNDaemonServer> slot(&processServer);
  return slot;
}

SNDaemonServer::SNDaemonServer(BusConnection* bus) : connection_(bus) {}

SNDaemonServer::~SNDaemonServer() {
  alive_.reset();
  calls_.clear();
  waitingAgentCalls_.clear();
  queues_.clear();
  nameSlot_ = sd_bus_slot_unref(nameSlot_);
  objectSlot_ = sd_bus_slot_unref(objectSlot_);
  if (isStarted_ && connection_) {
    if (sd_bus* raw = tollan::sdBus(*connection_)) {
      sd_bus_release_name_async(raw, nullptr, SNDaemonServerBusName, nullptr, nullptr);
      connection_->processSoon();
    }
  }
}

BusConnection& SNDaemonServer::_bus() {
  if (!connection_)
    connection_ = &BusConnection::system();
  return *connection_;
}

void SNDaemonServer::start() {
  if (isStarted_)
    return;
  isStarted_ = true;
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("registerClient", "", "", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("unregisterClient", "", "", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("clientDidBecomeActive", "", "", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("clientDidResignActive", "", "", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD_WITH_NAMES("startSurveillanceForClient", "b", SD_BUS_PARAM(withDelay), "", ,
                               &SNDaemonServerAccess::handleMethod, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("stopSurveillanceForClient", "", "", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("clientDidExecuteSurveillanceStart", "", "",
                    &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_METHOD_NO_REPLY | SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("clientDidExecuteSurveillanceStop", "", "", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_METHOD_NO_REPLY | SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("clientDidCancelSurveillanceStart", "", "", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_METHOD_NO_REPLY | SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("isAlive", "", "b", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("isInSurveillance", "", "b", &SNDaemonServerAccess::handleMethod,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  BusConnection& bus = _bus();
  sd_bus* raw = tollan::sdBus(bus);
  int r = raw ? 0 : -ENOTCONN;
  if (r >= 0)
    r = sd_bus_add_object_vtable(raw, &objectSlot_, SNDaemonServerObjectPath,
                                 SNDaemonServerInterface, vtable, this);
  if (r >= 0)
    r = sd_bus_request_name_async(raw, &nameSlot_, SNDaemonServerBusName, 0, &nameRequested, this);
  if (r < 0)
    KVLogError(TDDaemonServer, "Could not publish %s: %s", SNDaemonServerBusName, strerror(-r));
  bus.processSoon();
}

// ---- Requests of the agents -----------------------------------------------------------------

void SNDaemonServer::_received(sd_bus_message* m) {
  auto call = std::make_shared<Call>(_bus(), m);
  if (call->member == "isAlive") {
    call->replyBool(true);
    return;
  }
  if (call->member == "startSurveillanceForClient") {
    int withDelay = 0;
    if (sd_bus_message_read(m, "b", &withDelay) < 0) {
      call->replyError(SD_BUS_ERROR_INVALID_ARGS, "Expected one boolean");
      return;
    }
    call->flag = withDelay != 0;
  }
  // Who the caller is takes a question to the bus, asked from the loop rather than inside the
  // library's processing of this message; tasks run in order, so the caller's order holds.
  std::weak_ptr<bool> alive = alive_;
  _bus().loop().post([this, alive, call] {
    if (!alive.expired())
      _admit(call);
  });
}

void SNDaemonServer::_admit(std::shared_ptr<Call> call) {
  call->uid = _uidOf(call->sender);
  // Root is the machine's owner already; every other user is held to the limits.
  const User user = call->uid == 0 ? User() : User(call->uid);
  if (user && requestsOfUser_[*user] >= SNDaemonServerMaxRequestsPerUser) {
    _refused(call, "too many requests of this user waiting");
    return;
  }
  Step step;
  const std::string& member = call->member;
  if (member == "registerClient") {
    step = [this, call](auto done) { _registerClient(call, std::move(done)); };
  } else if (member == "unregisterClient") {
    step = [this, call](auto done) { _unregisterClient(call, std::move(done)); };
  } else if (member == "clientDidBecomeActive") {
    step = [this, call](auto done) { _clientDidBecomeActiveRemote(call, std::move(done)); };
  } else if (member == "clientDidResignActive") {
    step = [this, call](auto done) { _clientDidResignActive(call, std::move(done)); };
  } else if (member == "isInSurveillance") {
    step = [this, call](auto done) {
      call->replyBool(isInSurveillance());
      done();
    };
  } else {
    step = [this, call](auto done) { _activeClientRequest(call, std::move(done)); };
  }
  _enqueue(call->sender, std::move(step), user);
}

int64_t SNDaemonServer::_uidOf(const std::string& sender) {
  auto cached = uidCache_.find(sender);
  if (cached != uidCache_.end())
    return cached->second;
  sd_bus* raw = tollan::sdBus(_bus());
  sd_bus_creds* creds = nullptr;
  uid_t uid = 0;
  int r = raw ? sd_bus_get_name_creds(raw, sender.c_str(), SD_BUS_CREDS_EUID, &creds) : -ENOTCONN;
  if (r >= 0)
    r = sd_bus_creds_get_euid(creds, &uid);
  sd_bus_creds_unref(creds);
  _bus().processSoon();
  if (r < 0)
    return -1;
  if (uidCache_.size() >= kMaxCachedUids)
    uidCache_.clear();
  uidCache_.emplace(sender, uid);
  return uid;
}

void SNDaemonServer::_refused(const std::shared_ptr<Call>& call, const char* why) {
  if (auto held = refusals_.admit(call->uid, _bus().loop().now())) {
    KVLogWarning(TDDaemonServer, "Refusing %s of client %s (uid %lld): %s%s", call->member.c_str(),
                 call->sender.c_str(), static_cast<long long>(call->uid), why,
                 SNIgnoredSenderLog::describeHeld(*held).c_str());
  }
  call->replyError(kLimitsExceeded, why);
}

void SNDaemonServer::_registerClient(std::shared_ptr<Call> call, std::function<void()> done) {
  _removeDisconnectedClients([this, call, done] {
    SNDaemonClientHandle client = call->sender;
    if (call->uid != 0 && _entriesOfUser(call->uid) >= SNDaemonServerMaxClientEntriesPerUser) {
      _refused(call, "this user stands in the client list too often");
      done();
      return;
    }
    clients_.push_back(client);
    clientUids_[client] = call->uid;
    bool single = clients_.size() == 1;
    _username(client, [this, call, done, client, single](std::string username) {
      KVLogInfo(TDDaemonServer, "Adding client %s (%s)", client.c_str(), username.c_str());
      if (!single) {
        call->reply();
        done();
        return;
      }
      KVLogInfo(TDDaemonServer, "Single client %s (%s) assumed active", client.c_str(),
                username.c_str());
      _checkSessionActive(client, call->uid, [this, call, done, client, username](bool active) {
        if (active)
          _clientDidBecomeActive(client, username);
        else
          KVLogWarning(TDDaemonServer,
                       "Client %s (%s) is not in an active session, not made active",
                       client.c_str(), username.c_str());
        call->reply();
        done();
      });
    });
  });
}

void SNDaemonServer::_unregisterClient(std::shared_ptr<Call> call, std::function<void()> done) {
  const SNDaemonClientHandle& client = call->sender;
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  _forgetUnlistedClients();
  KVLogInfo(TDDaemonServer, "Removing client %s", client.c_str());
  call->reply();
  done();
}

void SNDaemonServer::_clientDidBecomeActiveRemote(std::shared_ptr<Call> call,
                                                  std::function<void()> done) {
  SNDaemonClientHandle client = call->sender;
  _checkSessionActive(client, call->uid, [this, call, done, client](bool active) {
    _username(client, [this, call, done, client, active](std::string username) {
      if (active) {
        _clientDidBecomeActive(client, username);
        call->reply();
      } else {
        KVLogWarning(TDDaemonServer, "Client %s (%s) is not in an active session, not made active",
                     client.c_str(), username.c_str());
        call->replyError(SD_BUS_ERROR_ACCESS_DENIED, "The caller's session is not active");
      }
      done();
    });
  });
}

void SNDaemonServer::_clientDidBecomeActive(const SNDaemonClientHandle& client,
                                            const std::string& username) {
  if (_isRegistered(client))
    KVLogInfo(TDDaemonServer, "Client (%s) became active", username.c_str());
  else
    KVLogError(TDDaemonServer, "Unknown client (%s) became active!", username.c_str());
  if (activeClient_ == client)
    return;
  activeClient_ = client;
  if (delegate_)
    delegate_->daemonServerClientDidBecomeActive(this, client);
}

void SNDaemonServer::_clientDidResignActive(std::shared_ptr<Call> call,
                                            std::function<void()> done) {
  SNDaemonClientHandle client = call->sender;
  _username(client, [this, call, done, client](std::string username) {
    if (_isRegistered(client))
      KVLogInfo(TDDaemonServer, "Client (%s) resigned active", username.c_str());
    else
      KVLogError(TDDaemonServer, "Unknown client (%s) resigned active!", username.c_str());
    if (activeClient_ == client)
      activeClient_.reset();
    if (delegate_)
      delegate_->daemonServerClientDidResignActive(this, client);
    call->reply();
    done();
  });
}

void SNDaemonServer::_activeClientRequest(std::shared_ptr<Call> call, std::function<void()> done) {
  const SNDaemonClientHandle& client = call->sender;
  const std::string& member = call->member;
  if (activeClient_ == client) {
    const char* who = client.c_str();
    // The agent's own word: what the daemon asked before to the contrary is old now.
    if (member == "startSurveillanceForClient")
      lastStart_ = ++changes_;
    else if (member == "stopSurveillanceForClient" || member == "clientDidCancelSurveillanceStart")
      lastStop_ = ++changes_;
    if (member == "startSurveillanceForClient") {
      KVLogInfo(TDDaemonServer, "Client %s wants surveillance start%s", who,
                call->flag ? " (with delay)" : "");
      if (delegate_)
        delegate_->daemonServerClientDidRequestSurveillanceStart(this, client, call->flag);
    } else if (member == "stopSurveillanceForClient") {
      KVLogInfo(TDDaemonServer, "Client %s wants surveillance stop", who);
      if (delegate_)
        delegate_->daemonServerClientDidRequestSurveillanceStop(this, client);
    } else if (member == "clientDidExecuteSurveillanceStart") {
      KVLogInfo(TDDaemonServer, "Client %s did execute surveillance start", who);
      if (delegate_)
        delegate_->daemonServerClientDidExecuteSurveillanceStart(this, client);
    } else if (member == "clientDidExecuteSurveillanceStop") {
      KVLogInfo(TDDaemonServer, "Client %s did execute surveillance stop", who);
      if (delegate_)
        delegate_->daemonServerClientDidExecuteSurveillanceStop(this, client);
    } else if (member == "clientDidCancelSurveillanceStart") {
      KVLogInfo(TDDaemonServer, "Client %s did cancel surveillance start", who);
      if (delegate_)
        delegate_->daemonServerClientDidCancelSurveillanceStart(this, client);
    }
  }
  call->reply();
  done();
}

// ---- Requests of the daemon -----------------------------------------------------------------

void SNDaemonServer::startSurveillanceWithDelay(bool delay) {
  const uint64_t generation = lastStart_ = ++changes_;
  _enqueue("", [this, delay, generation](auto done) {
    _removeDisconnectedClients(
        [this, delay, generation, done] {
          if (activeClient_ && _superseded(generation, lastStop_, "a start")) {
          } else if (activeClient_) {
            KVLogInfo(TDDaemonServer, "Asking client %s to start surveillance with delay: %s",
                      activeClient_->c_str(), delay ? "YES" : "NO");
            _forward(*activeClient_, "startSurveillanceWithDelay", [delay](sd_bus_message* m) {
              return sd_bus_message_append(m, "b", delay ? 1 : 0);
            });
          } else if (delegate_) {
            delegate_->daemonServerCouldNotDelegateSurveillanceStart(this);
          }
          done();
        },
        /*whenActiveAnswered=*/true);
  });
}

void SNDaemonServer::stopSurveillance() {
  const uint64_t generation = lastStop_ = ++changes_;
  _enqueue("", [this, generation](auto done) {
    _removeDisconnectedClients(
        [this, generation, done] {
          if (activeClient_ && _superseded(generation, lastStart_, "a stop")) {
          } else if (activeClient_) {
            KVLogInfo(TDDaemonServer, "Asking client %s to stop surveillance",
                      activeClient_->c_str());
            _forward(*activeClient_, "stopSurveillance", kNoArguments);
          } else if (delegate_) {
            delegate_->daemonServerCouldNotDelegateSurveillanceStop(this);
          }
          done();
        },
        /*whenActiveAnswered=*/true);
  });
}

bool SNDaemonServer::_superseded(uint64_t asked, uint64_t lastOpposite, const char* what) {
  // The opposite came while this request waited: that later change, or the agent's own request,
  // is the daemon's word now, and an agent must never see this one after it.
  if (lastOpposite < asked)
    return false;
  KVLogInfo(TDDaemonServer, "Not showing %s any more: surveillance changed since it was asked",
            what);
  return true;
}

void SNDaemonServer::executeScript(const std::string& path) {
  _enqueue("", [this, path](auto done) {
    _removeDisconnectedClients(
        [this, path, done] {
          if (activeClient_) {
            KVLogInfo(TDDaemonServer, "Asking client %s to execute script", activeClient_->c_str());
            _forward(*activeClient_, "executeScript", [path](sd_bus_message* m) {
              return sd_bus_message_append(m, "s", path.c_str());
            });
          } else {
            KVLogInfo(TDDaemonServer, "No active client to execute script");
          }
          done();
        },
        /*whenActiveAnswered=*/true);
  });
}

bool SNDaemonServer::isInSurveillance() {
  return delegate_ ? delegate_->daemonServerIsInSurveillance(this) : false;
}

// ---- The request queue ----------------------------------------------------------------------

void SNDaemonServer::_enqueue(const std::string& queue, Step step, User user) {
  if (user)
    ++requestsOfUser_[*user];
  queues_[queue].requests.push_back(Request{std::move(step), user});
  _schedule(queue);
}

void SNDaemonServer::_schedule(const std::string& queue) {
  // Requests start from a task of their own, never inside the bus library's processing or the
  // caller's stack, so the delegate may call the server back freely.
  auto it = queues_.find(queue);
  if (it == queues_.end() || it->second.running || it->second.scheduled ||
      it->second.requests.empty())
    return;
  it->second.scheduled = true;
  std::weak_ptr<bool> alive = alive_;
  _bus().loop().post([this, alive, queue] {
    if (alive.expired())
      return;
    auto it = queues_.find(queue);
    if (it == queues_.end())
      return;
    it->second.scheduled = false;
    _runNext(queue);
  });
}

void SNDaemonServer::_runNext(const std::string& queue) {
  auto it = queues_.find(queue);
  if (it == queues_.end() || it->second.running || it->second.requests.empty())
    return;
  it->second.running = true;
  Request request = std::move(it->second.requests.front());
  it->second.requests.pop_front();
  auto finished = std::make_shared<bool>(false);
  std::weak_ptr<bool> alive = alive_;
  User user = request.user;
  request.step([this, alive, finished, queue, user] {
    if (alive.expired() || *finished)
      return;
    *finished = true;
    if (user) {
      auto count = requestsOfUser_.find(*user);
      if (count != requestsOfUser_.end() && --count->second == 0)
        requestsOfUser_.erase(count);
    }
    auto it = queues_.find(queue);
    if (it == queues_.end())
      return;
    it->second.running = false;
    if (it->second.requests.empty() && !it->second.scheduled)
      queues_.erase(it);
    else
      _schedule(queue);
  });
}

// ---- Clients --------------------------------------------------------------------------------

bool SNDaemonServer::_isRegistered(const SNDaemonClientHandle& client) const {
  return std::find(clients_.begin(), clients_.end(), client) != clients_.end();
}

size_t SNDaemonServer::_entriesOfUser(int64_t uid) const {
  size_t n = 0;
  for (const auto& client : clients_) {
    auto it = clientUids_.find(client);
    n += it != clientUids_.end() && it->second == uid;
  }
  return n;
}

void SNDaemonServer::_forgetUnlistedClients() {
  for (auto it = clientUids_.begin(); it != clientUids_.end();) {
    if (_isRegistered(it->first))
      ++it;
    else
      it = clientUids_.erase(it);
  }
}

void SNDaemonServer::_removeDisconnectedClients(std::function<void()> then,
                                                bool whenActiveAnswered) {
  // Every client is asked at once, so that however many have stopped answering, the check costs
  // one time limit at most; the outcome is then applied in list order. A forwarding goes on as
  // soon as the active client has answered: another client's slow answer must not hold what the
  // active one is to show.
  std::vector<SNDaemonClientHandle> snapshot = clients_;
  std::vector<SNDaemonClientHandle> targets;
  for (const auto& c : snapshot) {
    if (std::find(targets.begin(), targets.end(), c) == targets.end())
      targets.push_back(c);
  }
  const std::optional<SNDaemonClientHandle> active = activeClient_;
  if (active && std::find(targets.begin(), targets.end(), *active) == targets.end())
    targets.push_back(*active);
  if (targets.empty()) {
    then();
    return;
  }
  struct Round {
    std::map<SNDaemonClientHandle, bool> alive;
    size_t remaining = 0;
    std::function<void()> then;
    std::set<SNDaemonClientHandle> applied;  // lost clients whose entries are gone already
  };
  auto round = std::make_shared<Round>();
  round->remaining = targets.size();
  round->then = std::move(then);
  ++livenessRounds_;
  // Drops every entry of the snapshot that is `client`, each the last such entry of the list.
  auto drop = [this, snapshot](const SNDaemonClientHandle& client) {
    for (const auto& entry : snapshot) {
      if (entry != client)
        continue;
      KVLogInfo(TDDaemonServer, "Client %s lost, removing from client list", client.c_str());
      auto last = std::find(clients_.rbegin(), clients_.rend(), client);
      if (last != clients_.rend())
        clients_.erase(std::next(last).base());
    }
  };
  auto dropActive = [this, round] {
    if (activeClient_ && round->alive.count(*activeClient_) && !round->alive[*activeClient_]) {
      KVLogInfo(TDDaemonServer, "Active client %s lost, removing", activeClient_->c_str());
      activeClient_.reset();
    }
  };
  auto runThen = [round] {
    if (auto then = std::move(round->then)) {
      round->then = nullptr;
      then();
    }
  };
  auto finish = [this, snapshot, round, drop, dropActive, runThen] {
    for (const auto& client : snapshot) {
      if (round->alive[client] || !round->applied.insert(client).second)
        continue;
      drop(client);
    }
    _forgetUnlistedClients();
    dropActive();
    --livenessRounds_;
    runThen();
  };
  auto activeAnswered = [this, round, drop, dropActive, runThen](const SNDaemonClientHandle& c) {
    if (!round->alive[c]) {
      round->applied.insert(c);
      drop(c);
      _forgetUnlistedClients();
      dropActive();
    }
    runThen();
  };
  if (whenActiveAnswered && !active)
    runThen();
  for (const auto& client : targets) {
    _isAlive(client,
             [client, round, active, whenActiveAnswered, finish, activeAnswered](bool alive) {
               // A completed call means alive, whatever the answer.
               round->alive[client] = alive;
               if (whenActiveAnswered && active == client)
                 activeAnswered(client);
               if (--round->remaining == 0)
                 finish();
             });
  }
}

void SNDaemonServer::_isAlive(const SNDaemonClientHandle& client,
                              std::function<void(bool)> answer) {
  // Rounds that overlap share one question to each client, so a client that answers slowly is
  // asked once, however many forwardings go on meanwhile.
  auto& waiting = livenessQuestions_[client];
  waiting.push_back(std::move(answer));
  if (waiting.size() > 1)
    return;
  _call(client.c_str(), SNDaemonClientObjectPath, SNDaemonClientInterface, "isAlive", kNoArguments,
        [this, client](sd_bus_message* reply) {
          auto it = livenessQuestions_.find(client);
          if (it == livenessQuestions_.end())
            return;
          std::vector<std::function<void(bool)>> answers = std::move(it->second);
          livenessQuestions_.erase(it);
          const bool alive = !failed(reply);
          for (auto& a : answers)
            a(alive);
        });
}

void SNDaemonServer::_clientLost(const SNDaemonClientHandle& client) {
  if (_isRegistered(client)) {
    KVLogInfo(TDDaemonServer, "Client %s lost, removing from client list", client.c_str());
    clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
    _forgetUnlistedClients();
  }
  if (activeClient_ == client) {
    KVLogInfo(TDDaemonServer, "Active client %s lost, removing", client.c_str());
    activeClient_.reset();
  }
}

void SNDaemonServer::_forward(const SNDaemonClientHandle& client,
                              const char* member,
                              const std::function<int(sd_bus_message*)>& append) {
  std::string what = member;
  _call(client.c_str(), SNDaemonClientObjectPath, SNDaemonClientInterface, member, append,
        [this, client, what](sd_bus_message* reply) {
          if (!failed(reply))
            return;
          KVLogWarning(TDDaemonServer, "Client %s did not take %s: %s", client.c_str(),
                       what.c_str(), reply ? errorName(reply).c_str() : "not sent");
          _enqueue("", [this, client](auto done) {
            _clientLost(client);
            done();
          });
        });
}

void SNDaemonServer::_username(const SNDaemonClientHandle& client,
                               std::function<void(std::string)> answer) {
  _call(client.c_str(), SNDaemonClientObjectPath, SNDaemonClientInterface, "username", kNoArguments,
        [answer](sd_bus_message* reply) {
          const char* name = nullptr;
          if (failed(reply) || sd_bus_message_read(reply, "s", &name) < 0 || !name)
            answer("?");
          else
            answer(printableUsername(name));
        });
}

void SNDaemonServer::_checkSessionActive(const SNDaemonClientHandle& client,
                                         int64_t uid,
                                         std::function<void(bool)> answer) {
  // The caller's process and its logind session; then whether that session is the caller's
  // user's, sits at a seat, is not a remote login, and is the seat's active session.
  auto append = [client](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", client.c_str());
  };
  _call(kBusDaemonName, kBusDaemonPath, kBusDaemonInterface, "GetConnectionUnixProcessID", append,
        [this, client, uid, answer](sd_bus_message* reply) {
          uint32_t pid = 0;
          if (failed(reply) || sd_bus_message_read(reply, "u", &pid) < 0) {
            answer(false);
            return;
          }
          _call(
              kLogindName, kLogindPath, kLogindManager, "GetSessionByPID",
              [pid](sd_bus_message* m) { return sd_bus_message_append(m, "u", pid); },
              [this, client, uid, answer](sd_bus_message* reply) {
                const char* path = nullptr;
                if (isAbsentService(reply)) {
                  if (!warnedNoLogind_)
                    KVLogWarning(TDDaemonServer,
                                 "No login manager on the bus: activity claims are taken as "
                                 "given");
                  warnedNoLogind_ = true;
                  answer(true);
                  return;
                }
                if (failed(reply) || sd_bus_message_read(reply, "o", &path) < 0 || !path) {
                  answer(false);
                  return;
                }
                _sessionOfCaller(client, uid, path, answer);
              });
        });
}

void SNDaemonServer::_sessionOfCaller(const SNDaemonClientHandle& client,
                                      int64_t uid,
                                      const std::string& session,
                                      std::function<void(bool)> answer) {
  // The process ID was the caller's when it connected; since then the caller may have ended that
  // process and another, in someone else's session, may have been given the same number. The
  // connection's user, taken by the bus at connection time, cannot change: the session counts
  // only when it is that user's.
  _logindProperty(
      session, kLogindSession, "User", [this, client, uid, session, answer](sd_bus_message* v) {
        uint32_t owner = 0;
        const char* userPath = nullptr;
        if (!v || sd_bus_message_read(v, "v", "(uo)", &owner, &userPath) < 0) {
          answer(false);
          return;
        }
        if (uid < 0 || static_cast<int64_t>(owner) != uid) {
          KVLogWarning(TDDaemonServer,
                       "Client %s (uid %lld) is not the user of the session its process ID "
                       "names (uid %u)",
                       client.c_str(), static_cast<long long>(uid), owner);
          answer(false);
          return;
        }
        _sessionOnItsSeat(session, answer);
      });
}

void SNDaemonServer::_sessionOnItsSeat(const std::string& session,
                                       std::function<void(bool)> answer) {
  _logindProperty(session, kLogindSession, "Seat", [this, session, answer](sd_bus_message* v) {
    const char* seatId = nullptr;
    const char* seatPath = nullptr;
    if (!v || sd_bus_message_read(v, "v", "(so)", &seatId, &seatPath) < 0 || !seatId || !*seatId ||
        !seatPath) {
      answer(false);  // no seat: a login from elsewhere
      return;
    }
    std::string seat = seatPath;
    _logindProperty(
        session, kLogindSession, "Remote", [this, session, seat, answer](sd_bus_message* v) {
          int remote = 1;
          if (!v || sd_bus_message_read(v, "v", "b", &remote) < 0 || remote) {
            answer(false);
            return;
          }
          _logindProperty(seat, kLogindSeat, "ActiveSession", [session, answer](sd_bus_message* v) {
            const char* id = nullptr;
            const char* path = nullptr;
            answer(v && sd_bus_message_read(v, "v", "(so)", &id, &path) >= 0 && path &&
                   session == path);
          });
        });
  });
}

void SNDaemonServer::_logindProperty(const std::string& path,
                                     const char* interface,
                                     const char* name,
                                     std::function<void(sd_bus_message* value)> read) {
  std::string property = name;
  _call(
      kLogindName, path.c_str(), kPropertiesInterface, "Get",
      [interface, property](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", interface, property.c_str());
      },
      [read](sd_bus_message* reply) { read(failed(reply) ? nullptr : reply); });
}

void SNDaemonServer::_call(const char* destination,
                           const char* path,
                           const char* interface,
                           const char* member,
                           const std::function<int(sd_bus_message*)>& append,
                           std::function<void(sd_bus_message* reply)> answer) {
  const bool toAgent =
      strcmp(destination, kBusDaemonName) != 0 && strcmp(destination, kLogindName) != 0;
  if (toAgent && agentCallsInFlight_ >= SNDaemonServerMaxAgentCallsInFlight) {
    // Waits its turn; its time limit starts when it is sent.
    waitingAgentCalls_.push_back(
        [this, d = std::string(destination), p = std::string(path), i = std::string(interface),
         m = std::string(member), append,
         answer] { _call(d.c_str(), p.c_str(), i.c_str(), m.c_str(), append, answer); });
    return;
  }
  if (toAgent) {
    ++agentCallsInFlight_;
    answer = [this, answer](sd_bus_message* reply) {
      _agentCallEnded();
      answer(reply);
    };
  }
  BusConnection& bus = _bus();
  uint64_t id = nextCall_++;
  auto call = std::make_unique<BusCall>();
  int r = -ENOTCONN;
  if (sd_bus* raw = tollan::sdBus(bus)) {
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_method_call(raw, &m, destination, path, interface, member);
    if (r >= 0 && append)
      r = append(m);
    if (r >= 0) {
      r = call->send(bus, m, SNDaemonServerCallTimeout, [this, id, answer](BusMessage reply) {
        calls_.erase(id);
        answer(reply.get());
      });
    }
    sd_bus_message_unref(m);
  }
  if (r < 0) {
    // Answered from the loop all the same, so that callers see one order of events.
    std::weak_ptr<bool> alive = alive_;
    bus.loop().post([alive, answer] {
      if (!alive.expired())
        answer(nullptr);
    });
    return;
  }
  calls_.emplace(id, std::move(call));
}

void SNDaemonServer::_agentCallEnded() {
  --agentCallsInFlight_;
  while (agentCallsInFlight_ < SNDaemonServerMaxAgentCallsInFlight && !waitingAgentCalls_.empty()) {
    std::function<void()> next = std::move(waitingAgentCalls_.front());
    waitingAgentCalls_.pop_front();
    next();
  }
}
