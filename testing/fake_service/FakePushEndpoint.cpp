/*
 * Plays the server end of a push channel over WebSocket, on connections that the FakeService hands
 * over at upgrade. Each connection becomes a Session that reads a client ID, then credentials,
 * then further messages such as the "k" keepalive. What the sessions see goes into a State shared
 * with the test and guarded by its mutex. The sessions themselves have no lock: they are touched
 * on the service's thread, and test calls such as send() and drop() post work there and wait for
 * its result.
 */
#include "testing/fake_service/FakePushEndpoint.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <future>
#include <mutex>

#include "testing/fake_service/FakeServiceAsio.h"

namespace tollan::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kClientIDPrefix = "com.kelvane.tollan.sensor.";

// Compares IDs as text: a sensor with the integer ID 42 matches "42" but not "042". Entries of an
// unexpected shape are passed over.
bool accountHasSensor(const FakeAccount& account, std::string_view id) {
  if (!account.alarmSystems.is_array())
    return false;
  for (const auto& system : account.alarmSystems) {
    if (!system.is_object() || !system.contains("sensors") || !system["sensors"].is_array())
      continue;
    for (const auto& sensor : system["sensors"])
      if (sensor.is_object() && sensor.contains("id") && sensor["id"].is_number_integer() &&
          std::to_string(sensor["id"].get<long long>()) == id)
        return true;
  }
  return false;
}

}  // namespace

// Owned jointly by the endpoint, the upgrade handler, the sessions and posted work, so a session
// that is still finishing can use it after the endpoint is gone.
struct FakePushEndpoint::State {
  FakeService* service = nullptr;
  mutable std::mutex mutex;
  std::string suffix;
  bool echo = true;
  bool answerLogin = true;
  size_t connections = 0;
  size_t keepalives = 0;
  std::vector<Upgrade> upgrades;
  std::vector<Login> logins;
  std::vector<std::string> received;
  // Weak, because a session is kept alive by its own pending operations. Strong pointers here
  // would form a cycle with Session::state.
  std::vector<std::weak_ptr<Session>> sessions;

  // Runs with the mutex already held by onRead, so it must not lock it again. The prefix has to be
  // followed by the ID of a sensor in the account that the credentials belong to.
  bool checkLogin(const std::string& clientID, const std::string& credentials) const {
    if (!clientID.starts_with(kClientIDPrefix))
      return false;
    std::string_view id = std::string_view(clientID).substr(kClientIDPrefix.size());
    auto account = service->accountForToken(credentials);
    return account && !id.empty() && accountHasSensor(*account, id);
  }

  // Call it on the service's thread with the mutex held: the mutex guards the list, the thread
  // guards each session's open flag.
  std::shared_ptr<Session> newestOpen();
};

// Lives as long as some asynchronous operation holds the pointer from self(). When the last
// handler returns without starting another operation, the session is destroyed.
struct FakePushEndpoint::Session : std::enable_shared_from_this<Session> {
  Session(std::shared_ptr<State> state, std::unique_ptr<FakeUpgrade> up)
      : state(std::move(state)),
        context(up->context),
        ws(std::move(up->stream)),
        request(std::move(up->request)),
        connection(up->connection) {}

  void start() { ws.async_accept(request, beast::bind_front_handler(&Session::onAccept, self())); }

  // Everything below runs on the service's thread.
  void send(std::string data, bool text) {
    if (!open)
      return;
    // A WebSocket stream allows one write at a time, so messages queue here and onWrite starts the
    // next.
    outbox.emplace_back(std::move(data), text);
    if (!writing)
      writeNext();
  }

  void close() {
    if (!open)
      return;
    // Cleared before the close handshake ends, so that later sends are ignored and newestOpen()
    // passes this session over.
    open = false;
    ws.async_close(websocket::close_code::normal, [keep = self()](const beast::error_code&) {});
  }

  void drop() {
    if (!open)
      return;
    // Cuts the TCP connection with no WebSocket close frame, so the peer sees a lost connection.
    // The pending read then fails, which lets go of the session. Errors are ignored because the
    // peer may have gone already.
    open = false;
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  bool isOpen() const { return open; }

 private:
  std::shared_ptr<Session> self() { return shared_from_this(); }

  void onAccept(const beast::error_code& ec) {
    if (ec)
      return;
    open = true;
    readNext();
  }

  void readNext() { ws.async_read(buffer, beast::bind_front_handler(&Session::onRead, self())); }

  void onRead(const beast::error_code& ec, size_t) {
    // A clean close by the peer also arrives here as an error. No new read is started.
    if (ec) {
      open = false;
      return;
    }
    // Binary messages are discarded: they are neither recorded nor counted as a login step.
    if (!ws.got_text()) {
      buffer.consume(buffer.size());
      return readNext();
    }
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    // The reply is decided under the lock, because the test may change the settings from another
    // thread, and sent after the lock is released.
    bool echo = false;
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->received.push_back(text);
      // Stage 0 expects the client ID, stage 1 the credentials, and stage 2 everything after. With
      // valid "id", "token", "k" the replies are none, "yes" plus the suffix, then "k". A "k" sent
      // before stage 2 is taken as a login field.
      if (stage == 0) {
        clientID = text;
        stage = 1;
      } else if (stage == 1) {
        bool accepted = state->checkLogin(clientID, text);
        state->logins.push_back({connection, clientID, text, accepted});
        // With answers turned off the login is still checked and recorded, and the stage still
        // advances. A refused login leaves the connection open too.
        if (state->answerLogin)
          answer = (accepted ? "yes" : "no") + state->suffix;
        stage = 2;
      } else if (text == "k") {
        ++state->keepalives;
        echo = state->echo;
      }
    }
    // "yes" and "no" are never empty, so an empty answer can stand for no reply.
    if (!answer.empty())
      send(std::move(answer), true);
    if (echo)
      send("k", true);
    readNext();
  }

  // Needs a message in the outbox and no write under way. The text flag is set per message, since
  // text and binary ones may alternate.
  void writeNext() {
    writing = true;
    ws.text(outbox.front().second);
    // The buffer only points at the string in the queue. Adding to the back of a deque leaves its
    // elements in place, so send() may queue more during the write.
    ws.async_write(asio::buffer(outbox.front().first),
                   beast::bind_front_handler(&Session::onWrite, self()));
  }

  void onWrite(const beast::error_code& ec, size_t) {
    writing = false;
    if (ec)
      return;
    // Removed only now, because the write was still reading from it.
    outbox.pop_front();
    if (!outbox.empty() && open)
      writeNext();
  }

  std::shared_ptr<State> state;
  // The stream uses the context, so it is declared first and goes last.
  std::shared_ptr<asio::ssl::context> context;
  websocket::stream<FakeTLSStream> ws;
  beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  uint64_t connection;
  int stage = 0;
  std::string clientID;
  std::deque<std::pair<std::string, bool>> outbox;
  bool writing = false;
  bool open = false;
};

std::shared_ptr<FakePushEndpoint::Session> FakePushEndpoint::State::newestOpen() {
  // Sessions are appended as they arrive, so the search runs from the back: with 1, 2 and 3 known
  // and 3 closed, it finds 2.
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
    if (auto session = it->lock(); session && session->isOpen())
      return session;
  return nullptr;
}

FakePushEndpoint::FakePushEndpoint(FakeService& service)
    : state_(std::make_shared<State>()), service_(service) {
  state_->service = &service;
  // Captures the state and not the endpoint itself, so the handler doesn't depend on the
  // endpoint's lifetime.
  service.setUpgradeHandler([state = state_](std::unique_ptr<FakeUpgrade> up) {
    Upgrade upgrade;
    upgrade.connection = up->connection;
    upgrade.target = std::string(up->request.target());
    // Null when the client named no server in the TLS handshake; it is recorded as an empty
    // string.
    const char* sni = SSL_get_servername(up->stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    upgrade.serverName = sni ? sni : "";
    for (const auto& field : up->request)
      upgrade.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // Takes over the upgrade, so everything recorded from it has to be copied before this point.
    auto session = std::make_shared<Session>(state, std::move(up));
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Counts upgrade requests, whether or not the WebSocket handshake then succeeds.
      ++state->connections;
      state->upgrades.push_back(std::move(upgrade));
      std::erase_if(state->sessions, [](const std::weak_ptr<Session>& s) { return s.expired(); });
      state->sessions.push_back(session);
    }
    session->start();
  });
}

FakePushEndpoint::~FakePushEndpoint() {
  // The handler goes first so that no new session can start while the old ones are dropped. This
  // uses the service, which must therefore outlive the endpoint.
  service_.setUpgradeHandler(nullptr);
  if (!service_.isRunning())
    return;
  // The destructor doesn't wait for this work, which is why it captures the shared state and not
  // this.
  asio::post(ioContext(service_), [state = state_] {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      for (auto& weak : state->sessions)
        if (auto session = weak.lock())
          open.push_back(session);
    }
    for (auto& session : open)
      session->drop();
  });
}

// Read when a login is answered, so it also affects connections already open that haven't logged
// in yet.
void FakePushEndpoint::setAnswerSuffix(std::string suffix) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->suffix = std::move(suffix);
}

void FakePushEndpoint::setEchoesKeepalive(bool echo) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->echo = echo;
}

void FakePushEndpoint::setAnswersLogin(bool answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->answerLogin = answer;
}

// The choice of session is made on the service's thread, so that a connection accepted a moment
// ago counts.
bool FakePushEndpoint::_onNewest(std::function<void(Session&)> action) {
  // Without a running service nothing would carry out the posted work, and the wait below would
  // not end. For the same reason this must not be called on the service's own thread.
  if (!service_.isRunning())
    return false;
  auto found = std::make_shared<std::promise<bool>>();
  auto answer = found->get_future();
  asio::post(ioContext(service_), [state = state_, found, action = std::move(action)] {
    std::shared_ptr<Session> session;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      session = state->newestOpen();
    }
    if (session)
      action(*session);
    // True says that an open session was found and the action ran. For a send, that means the
    // message was queued, not that it arrived.
    found->set_value(session != nullptr);
  });
  return answer.get();
}

bool FakePushEndpoint::send(std::string text) {
  return _onNewest([text = std::move(text)](Session& s) mutable { s.send(std::move(text), true); });
}

bool FakePushEndpoint::sendBinary(std::string data) {
  return _onNewest(
      [data = std::move(data)](Session& s) mutable { s.send(std::move(data), false); });
}

bool FakePushEndpoint::close() {
  return _onNewest([](Session& s) { s.close(); });
}

bool FakePushEndpoint::drop() {
  return _onNewest([](Session& s) { s.drop(); });
}

size_t FakePushEndpoint::connectionCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections;
}

size_t FakePushEndpoint::openConnectionCount() const {
  if (!service_.isRunning())
    return 0;
  auto count = std::make_shared<std::promise<size_t>>();
  auto answer = count->get_future();
  // Counted on the service's thread because isOpen() reads a flag that no lock guards.
  asio::post(ioContext(service_), [state = state_, count] {
    size_t n = 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    for (auto& weak : state->sessions)
      if (auto session = weak.lock(); session && session->isOpen())
        ++n;
    count->set_value(n);
  });
  return answer.get();
}

std::vector<FakePushEndpoint::Upgrade> FakePushEndpoint::upgrades() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->upgrades;
}

std::vector<FakePushEndpoint::Login> FakePushEndpoint::logins() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->logins;
}

// Holds the text messages of all connections in order of arrival, including the client IDs and
// credentials of the logins.
std::vector<std::string> FakePushEndpoint::received() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->received;
}

size_t FakePushEndpoint::keepaliveCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->keepalives;
}

}  // namespace tollan::fake
