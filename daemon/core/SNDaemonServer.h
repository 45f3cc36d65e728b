// The daemon's end of the link to the per-user agents: it owns "com.kelvane.tollan.SNDaemonServer"
// on the system bus, keeps the list of registered agents (clients), decides which one is the
// active client (the agent of the active user session), hands that client's requests to its
// delegate, the surveillance controller, and forwards the daemon's own requests to it: show a
// start, show a stop, run a script. Requests of any other client are ignored.
//
//   SNDaemonServer& server = SNDaemonServer::sharedServer();
//   server.setDelegate(controller);
//   server.start();                       // once, at daemon start-up
//   server.startSurveillanceWithDelay(true);
//
// On the bus: object "/com/kelvane/tollan/SNDaemonServer", interface
// "com.kelvane.tollan.SNDaemonServer". The agents call
//
//   registerClient()  unregisterClient()  clientDidBecomeActive()  clientDidResignActive()
//   startSurveillanceForClient(b withDelay)  stopSurveillanceForClient()
//   clientDidExecuteSurveillanceStart()  clientDidExecuteSurveillanceStop()
//   clientDidCancelSurveillanceStart()          (these three one-way: no reply)
//   isAlive() -> b  isInSurveillance() -> b
//
// and the daemon calls each agent's "/com/kelvane/tollan/SNDaemonClient" object, interface
// "com.kelvane.tollan.SNDaemonClient": username() -> s, isAlive() -> b,
// startSurveillanceWithDelay(b), stopSurveillance(), executeScript(s path).
//
// A client is the caller itself: its handle is its unique bus name (":1.42"), so an agent can
// act only as itself. A claim that a client's session became active counts only when the caller's
// process sits in a local logind session of the caller's own user (the bus's process ID may since
// have gone to a process of someone else's session; the connection's uid cannot change), on a
// seat, that is its seat's active session (logind counts a session without a seat, an SSH login,
// as active, so Active alone proves nothing); without logind on the bus the claim is taken as
// given, with one Warning.
//
// No call waits. Every call to an agent is asynchronous and has a time limit (5 s); an agent that
// does not answer within it, or has left the bus, counts as lost. The requests of one caller are
// served one after the other in the order they arrived, each finished, its calls to agents
// included, before the next starts; the daemon's own requests (the operations below) likewise.
// Different callers do not wait for each other, and the run loop goes on serving everything else,
// so an agent that answers slowly delays only itself: a forwarding waits for the active client's
// liveness answer alone, while the others' are applied when they come. A start or stop still
// waiting when the opposite is asked (by the daemon, or by the active agent itself) is not shown
// any more, so an agent never sees a start after the stop that overtook it. The outcome of a
// forwarding operation (the delegate's could-not-delegate operations among it) comes later, from
// the loop.
//
// Limits, so that no local user can hold the server: a user other than root has at most
// SNDaemonServerMaxRequestsPerUser requests waiting or being served (more are refused at once
// with org.freedesktop.DBus.Error.LimitsExceeded, one-way ones dropped) and stands in the client
// list at most SNDaemonServerMaxClientEntriesPerUser times; at most
// SNDaemonServerMaxAgentCallsInFlight calls to agents are pending at once (more wait their turn),
// which leaves room in the bus's allowance of pending calls for the daemon's own calls to logind.
// Refusals are logged at most once a minute per user.
//
// Threading: the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/SNIgnoredSenderLog.h"
#include "platform/bus/BusConnection.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/runloop/Clock.h"

struct sd_bus_message;
struct sd_bus_slot;
namespace tollan {
class BusCall;
}

inline constexpr char SNDaemonServerBusName[] = "com.kelvane.tollan.SNDaemonServer";
inline constexpr char SNDaemonServerObjectPath[] = "/com/kelvane/tollan/SNDaemonServer";
inline constexpr char SNDaemonServerInterface[] = "com.kelvane.tollan.SNDaemonServer";
inline constexpr char SNDaemonClientObjectPath[] = "/com/kelvane/tollan/SNDaemonClient";
inline constexpr char SNDaemonClientInterface[] = "com.kelvane.tollan.SNDaemonClient";

// How long the daemon waits for an agent's answer (and for logind's) before it gives up.
inline constexpr tollan::Clock::Duration SNDaemonServerCallTimeout = tollan::seconds(5.0);

// The agent's unique bus name.
using SNDaemonClientHandle = std::string;

// A user's agent registers once per session, and the same agent may register again (it then
// stands twice); four leaves room for that and for a user with a few sessions, while one user's
// requests, each of which may wait up to the call time limit for agents, stay few.
inline constexpr size_t SNDaemonServerMaxRequestsPerUser = 4;
inline constexpr size_t SNDaemonServerMaxClientEntriesPerUser = 4;
// dbus-daemon lets one connection have 128 calls pending on the system bus by default; half of
// that for the agents leaves the other half for logind and the bus itself, however many agents
// stop answering.
inline constexpr size_t SNDaemonServerMaxAgentCallsInFlight = 64;

class SNDaemonServer;

// Implemented by the surveillance controller. Every operation is optional; `server` is the
// caller. An agent's question isInSurveillance() is answered with NO by a delegate that does not
// override daemonServerIsInSurveillance().
class SNDaemonServerDelegate {
 public:
  virtual ~SNDaemonServerDelegate() = default;

  // The active client changed to `client`.
  virtual void daemonServerClientDidBecomeActive(SNDaemonServer* /*server*/,
                                                 const SNDaemonClientHandle& /*client*/) {}
  // `client` reported that its user session is no longer the active one.
  virtual void daemonServerClientDidResignActive(SNDaemonServer* /*server*/,
                                                 const SNDaemonClientHandle& /*client*/) {}
  // Requests and reports of the active client.
  virtual void daemonServerClientDidRequestSurveillanceStart(SNDaemonServer* /*server*/,
                                                             const SNDaemonClientHandle& /*client*/,
                                                             bool /*delayed*/) {}
  virtual void daemonServerClientDidRequestSurveillanceStop(
      SNDaemonServer* /*server*/,
      const SNDaemonClientHandle& /*client*/) {}
  virtual void daemonServerClientDidExecuteSurveillanceStart(
      SNDaemonServer* /*server*/,
      const SNDaemonClientHandle& /*client*/) {}
  virtual void daemonServerClientDidExecuteSurveillanceStop(
      SNDaemonServer* /*server*/,
      const SNDaemonClientHandle& /*client*/) {}
  virtual void daemonServerClientDidCancelSurveillanceStart(
      SNDaemonServer* /*server*/,
      const SNDaemonClientHandle& /*client*/) {}
  // startSurveillanceWithDelay() or stopSurveillance() found no active client.
  virtual void daemonServerCouldNotDelegateSurveillanceStart(SNDaemonServer* /*server*/) {}
  virtual void daemonServerCouldNotDelegateSurveillanceStop(SNDaemonServer* /*server*/) {}
  virtual bool daemonServerIsInSurveillance(SNDaemonServer* /*server*/) { return false; }
};

class SNDaemonServer {
 public:
  // The process-wide server on BusConnection::system(), created on first use and never freed;
  // tests put a server on a bus of their own in its place for a scope.
  static tollan::ProcessDefault<SNDaemonServer>& processDefault();
  static SNDaemonServer& sharedServer() { return processDefault().get(); }

  // A server on `bus` (nullptr: BusConnection::system() at start()). The daemon uses the shared
  // one; tests make their own and destroy them before their connection.
  explicit SNDaemonServer(tollan::BusConnection* bus = nullptr);
  ~SNDaemonServer();
  SNDaemonServer(const SNDaemonServer&) = delete;
  SNDaemonServer& operator=(const SNDaemonServer&) = delete;

  // Publishes the object and asks for the name; once only. A name that cannot be had is logged;
  // no agent can connect then, and every forwarding finds no active client.
  void start();

  void setDelegate(SNDaemonServerDelegate* delegate) { delegate_ = delegate; }
  SNDaemonServerDelegate* delegate() const { return delegate_; }

  // Drop the dead clients, then ask the active client to show a start (with the arming delay
  // when `delay`) or a stop, or to run the script at `path`. Without an active client the
  // delegate hears that the request could not be delegated; a script is not run.
  void startSurveillanceWithDelay(bool delay);
  void stopSurveillance();
  void executeScript(const std::string& path);
  // The delegate's answer, NO without a delegate.
  bool isInSurveillance();

  // What the server holds, for tests and diagnostics.
  const std::vector<SNDaemonClientHandle>& clients() const { return clients_; }
  const std::optional<SNDaemonClientHandle>& activeClient() const { return activeClient_; }
  bool isStarted() const { return isStarted_; }
  // True while no request is queued or being served and no liveness check is under way.
  bool isIdle() const { return queues_.empty() && livenessRounds_ == 0; }
  // Calls to agents sent and not answered yet, and those waiting for their turn.
  size_t agentCallsInFlight() const { return agentCallsInFlight_; }
  size_t agentCallsWaiting() const { return waitingAgentCalls_.size(); }

 private:
  struct Call;
  using Step = std::function<void(std::function<void()> done)>;
  // The user a request counts for; none for the daemon's own and for root's.
  using User = std::optional<int64_t>;
  struct Request {
    Step step;
    User user;
  };
  // One caller's requests (key: its unique name; the daemon's own under "").
  struct Queue {
    std::deque<Request> requests;
    bool running = false;
    bool scheduled = false;
  };

  tollan::BusConnection& _bus();
  friend struct SNDaemonServerAccess;
  void _received(sd_bus_message* m);
  void _admit(std::shared_ptr<Call> call);
  // The caller's effective uid as the bus reports it, -1 when it cannot tell.
  int64_t _uidOf(const std::string& sender);
  // A refused request, logged at most once a minute per user.
  void _refused(const std::shared_ptr<Call>& call, const char* why);

  // The queues of requests, each served one at a time.
  void _enqueue(const std::string& queue, Step step, User user = std::nullopt);
  void _schedule(const std::string& queue);
  void _runNext(const std::string& queue);

  // The remote protocol; `call` is the agent's message, answered when the step ends.
  void _registerClient(std::shared_ptr<Call> call, std::function<void()> done);
  void _unregisterClient(std::shared_ptr<Call> call, std::function<void()> done);
  void _clientDidBecomeActiveRemote(std::shared_ptr<Call> call, std::function<void()> done);
  void _clientDidResignActive(std::shared_ptr<Call> call, std::function<void()> done);
  void _activeClientRequest(std::shared_ptr<Call> call, std::function<void()> done);

  // Algorithms of the active client, after the session check; `username` for the log lines.
  void _clientDidBecomeActive(const SNDaemonClientHandle& client, const std::string& username);
  // Asks logind whether the caller's session is the session of the caller's user (`uid`, as the
  // bus reports it), local, on a seat and that seat's active session: answers true, false, or
  // true when logind is not on the bus.
  void _checkSessionActive(const SNDaemonClientHandle& client,
                           int64_t uid,
                           std::function<void(bool)> answer);
  void _sessionOfCaller(const SNDaemonClientHandle& client,
                        int64_t uid,
                        const std::string& session,
                        std::function<void(bool)> answer);
  void _sessionOnItsSeat(const std::string& session, std::function<void(bool)> answer);
  // Reads the property `name` of `interface` at `path` of logind; `read` gets the variant's
  // content, or nullptr when the call failed.
  void _logindProperty(const std::string& path,
                       const char* interface,
                       const char* name,
                       std::function<void(sd_bus_message* value)> read);

  // Drops the clients whose isAlive fails, then runs `then`; with `whenActiveAnswered`, as soon
  // as the active client has answered (at once without one), while the others' answers are
  // applied when they come.
  void _removeDisconnectedClients(std::function<void()> then, bool whenActiveAnswered = false);
  void _isAlive(const SNDaemonClientHandle& client, std::function<void(bool)> answer);
  // A start or stop to be shown, asked as change `asked`, that the opposite, last asked as change
  // `lastOpposite`, has overtaken.
  bool _superseded(uint64_t asked, uint64_t lastOpposite, const char* what);
  // A forwarded call failed: the client is gone.
  void _clientLost(const SNDaemonClientHandle& client);

  // Calls `member` and hands `answer` the reply: a method return, an error reply for a call
  // that failed or timed out, or nullptr for one that could not be sent. `append` adds the
  // arguments (may be empty).
  void _call(const char* destination,
             const char* path,
             const char* interface,
             const char* member,
             const std::function<int(sd_bus_message*)>& append,
             std::function<void(sd_bus_message* reply)> answer);
  void _username(const SNDaemonClientHandle& client, std::function<void(std::string)> answer);
  // Sends a request to the active client; the queue does not wait for the answer, but a failed
  // call loses the client.
  void _forward(const SNDaemonClientHandle& client,
                const char* member,
                const std::function<int(sd_bus_message*)>& append);
  bool _isRegistered(const SNDaemonClientHandle& client) const;
  size_t _entriesOfUser(int64_t uid) const;
  // Forgets the uids of clients that no longer stand in the list.
  void _forgetUnlistedClients();
  void _agentCallEnded();

  SNDaemonServerDelegate* delegate_ = nullptr;
  std::vector<SNDaemonClientHandle> clients_;
  std::optional<SNDaemonClientHandle> activeClient_;
  tollan::BusConnection* connection_ = nullptr;
  bool isStarted_ = false;

  sd_bus_slot* objectSlot_ = nullptr;
  sd_bus_slot* nameSlot_ = nullptr;
  std::map<std::string, Queue> queues_;
  std::map<int64_t, size_t> requestsOfUser_;
  // The uid of each client in the list, taken when it registered.
  std::map<SNDaemonClientHandle, int64_t> clientUids_;
  std::map<std::string, int64_t> uidCache_;
  SNIgnoredSenderLog refusals_;
  size_t agentCallsInFlight_ = 0;
  std::deque<std::function<void()>> waitingAgentCalls_;
  // Calls in flight to agents and logind, by number; destroying the server cancels them.
  std::map<uint64_t, std::unique_ptr<tollan::BusCall>> calls_;
  uint64_t nextCall_ = 1;
  bool warnedNoLogind_ = false;
  // Counts the changes of surveillance: the daemon's starts and stops to be shown, and the active
  // client's own start, stop and cancel requests; with the number of the last start and stop.
  uint64_t changes_ = 0;
  uint64_t lastStart_ = 0;
  uint64_t lastStop_ = 0;
  size_t livenessRounds_ = 0;
  std::map<SNDaemonClientHandle, std::vector<std::function<void(bool)>>> livenessQuestions_;
  // Expires with the server, so that tasks queued on the loop do nothing afterwards.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
