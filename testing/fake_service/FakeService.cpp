/*
 * Runs an HTTPS server for tests on one background thread, with an optional plain listener that
 * closes what connects and an optional admin port that steers the service over HTTP. Accept loops
 * spawn a coroutine for each TLS or admin connection; a TLS request is read, turned into a
 * FakeRequest, logged, answered by a script, a route or a 404, and then written, delayed, trickled
 * or cut. A WebSocket upgrade of "/" leaves this path and goes to the upgrade handler with its
 * stream. Tests and the service's thread share scripts, routes, accounts and the log under one
 * mutex, which is not recursive, so route handlers run without it. Routes, accounts and scripts
 * outlive stop(), so the service can be started again.
 */
#include "testing/fake_service/FakeService.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include "testing/fake_service/FakeServiceAsio.h"

namespace tollan::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so a client
// that goes away ends its coroutine through a plain check.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// 256 MiB, set on the parser in readRequest() because Beast's own default for request bodies is
// far smaller.
constexpr size_t kBodyLimit = 256 * 1024 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, hence the cast to
           // unsigned char, here and in percentDecode().
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Collects six bits per character and emits a byte whenever eight are there. "Og==" gives 14 and
// 32, so 14 * 64 + 32 = 928 with 12 bits; 928 >> 4 is 58, which is ":", and the four bits left
// over are dropped. Any character outside the alphabet, a line break included, makes the whole
// result empty.
std::optional<std::string> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    if (c == '+')
      return 62;
    if (c == '/')
      return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the text; whatever follows the first "=" is not looked at.
    if (c == '=')
      break;
    int v = value(c);
    if (v < 0)
      return std::nullopt;
    // Old bits shift out at the top of the unsigned value, which is harmless because only the
    // lowest bits, fewer than 14, are still wanted.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// names[i] belongs to capture group i + 1 of the regex, as group 0 is the whole match.
struct Pattern {
  std::regex regex;
  std::vector<std::string> names;
};

// Turns a route pattern into a regex: "{name}" becomes a group for one or more characters without
// a slash, and everything else is literal. "items/{id}.json" becomes "items/([^/]+?)\.json" with
// the name "id". Callers use regex_match, so the whole path must fit.
Pattern compilePattern(const std::string& pattern) {
  Pattern p;
  std::string expression;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '{') {
      size_t close = pattern.find('}', i);
      // A "{" without a closing brace falls through and is matched as an ordinary character.
      if (close != std::string::npos) {
        p.names.push_back(pattern.substr(i + 1, close - i - 1));
        expression += "([^/]+?)";
        i = close;
        continue;
      }
    }
    // Escaped so that a dot in a path, for example, matches only a dot.
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos)
      expression.push_back('\\');
    expression.push_back(c);
  }
  p.regex = std::regex(expression);
  return p;
}

// Only a pattern that is exactly "*" takes every method; there are no partial wildcards.
bool methodMatches(const std::string& pattern, const std::string& method) {
  return pattern == "*" || equalsIgnoringCase(pattern, method);
}

const char* kErrorPage =
    "<!DOCTYPE html>\n<html>\n<head>\n  <title>We're sorry, but something went wrong (500)"
    "</title>\n</head>\n<body>\n  <!-- This file lives in public/500.html -->\n"
    "  <div class=\"dialog\">\n    <h1>We're sorry, but something went wrong.</h1>\n"
    "  </div>\n</body>\n</html>\n";

}  // namespace

// ---- Requests and answers --------------------------------------------------------------------

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, so "100%" stays "100%" and
    // "%zz" stays "%zz". A "+" is not turned into a space either.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Header names compare without regard to case; of several headers with the same name the first one
// counts.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringCase(key, name))
      return value;
  return std::nullopt;
}

// Names compare exactly, against items that makeRequest() has already percent-decoded. The first
// of several equal names counts.
std::optional<std::string> FakeRequest::queryValue(std::string_view name) const {
  for (const auto& [key, value] : queryItems)
    if (key == name)
      return value;
  return std::nullopt;
}

// Gives user and password, or nothing when the header is absent, has another scheme, is not base64
// or holds no colon.
std::optional<std::pair<std::string, std::string>> FakeRequest::basicAuth() const {
  auto authorization = header("Authorization");
  if (!authorization || authorization->size() < 6 ||
      !equalsIgnoringCase(authorization->substr(0, 6), "Basic "))
    return std::nullopt;
  auto decoded = base64Decode(authorization->substr(6));
  if (!decoded)
    return std::nullopt;
  // The first colon separates the two, so a password may contain colons: "a:b:c" gives "a" and
  // "b:c".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos)
    return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// A body that is not JSON gives a discarded value rather than an exception; callers check
// is_discarded().
nlohmann::json FakeRequest::json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

nlohmann::json FakeRequest::toJSON() const {
  // Headers and query items become lists of two-element lists, not objects, which keeps their
  // order and any repeated names.
  nlohmann::json headerList = nlohmann::json::array();
  for (const auto& [name, value] : headers)
    headerList.push_back({name, value});
  nlohmann::json queryList = nlohmann::json::array();
  for (const auto& [name, value] : queryItems)
    queryList.push_back({name, value});
  return {{"connection", connection}, {"method", method},
          {"target", target},         {"path", path},
          {"query", query},           {"query_items", queryList},
          {"headers", headerList},    {"body", body},
          {"server_name", serverName}};
}

FakeResponse FakeResponse::json(const nlohmann::json& value, int status) {
  FakeResponse r;
  r.status = status;
  // Compact output; bytes that are not valid UTF-8 are replaced, where the library's default would
  // throw.
  r.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

FakeResponse FakeResponse::withStatus(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The page's text speaks of a 500 whatever status is passed in.
FakeResponse FakeResponse::errorPage(int status) {
  FakeResponse r;
  r.status = status;
  r.body = kErrorPage;
  r.contentType = "text/html; charset=utf-8";
  return r;
}

// serveTLS() waits out the delay and then cuts the connection, so the status and body of this
// answer are never sent.
FakeResponse FakeResponse::dropped(std::chrono::milliseconds delay) {
  FakeResponse r;
  r.drop = true;
  r.delay = delay;
  return r;
}

// Builds an answer from the JSON of a script. Besides a non-object, only a bad "body_repeat" is
// reported through error; optional fields such as "delay" or "headers" are skipped when they have
// another type.
std::optional<FakeResponse> FakeResponse::fromJSON(const nlohmann::json& value,
                                                   std::string* error) {
  if (!value.is_object()) {
    if (error)
      *error = "an answer must be an object";
    return std::nullopt;
  }
  FakeResponse r = value.value("error_page", false) ? errorPage(value.value("status", 200))
                                                    : withStatus(value.value("status", 200));
  if (value.contains("body")) {
    const auto& body = value["body"];
    // A string is sent as it is; any other JSON value is sent as its JSON text, so an object need
    // not be quoted by the script.
    r.body = body.is_string() ? body.get<std::string>() : body.dump();
  }
  if (value.contains("content_type") && value["content_type"].is_string())
    r.contentType = value["content_type"].get<std::string>();
  if (value.contains("headers") && value["headers"].is_object())
    for (const auto& [name, v] : value["headers"].items())
      if (v.is_string())
        r.headers.emplace_back(name, v.get<std::string>());
  // Given in seconds, fractions allowed: 0.25 becomes 250 ms. "trickle" uses the same unit, as the
  // pause before each byte.
  if (value.contains("delay") && value["delay"].is_number())
    r.delay = std::chrono::milliseconds(static_cast<long>(value["delay"].get<double>() * 1000));
  if (value.contains("trickle") && value["trickle"].is_number())
    r.trickle = std::chrono::milliseconds(static_cast<long>(value["trickle"].get<double>() * 1000));
  r.drop = value.value("drop", false);
  r.chunked = value.value("chunked", false);
  if (value.contains("body_repeat") && value["body_repeat"].is_number_unsigned()) {
    // Up to 1 GiB, so that a slip of the test's pen does not take the machine's memory.
    const uint64_t times = value["body_repeat"].get<uint64_t>();
    // Dividing the limit avoids a product that could overflow: a body of 1024 bytes may repeat up
    // to 1048576 times. The empty body is ruled out first, since it would divide by zero. Zero
    // repeats are allowed and leave an empty body.
    if (r.body.empty() || times > (uint64_t(1) << 30) / r.body.size()) {
      if (error)
        *error = "body_repeat needs a body and stays within 1 GiB";
      return std::nullopt;
    }
    std::string one = std::move(r.body);
    r.body.clear();
    r.body.reserve(one.size() * times);
    for (uint64_t i = 0; i < times; ++i)
      r.body += one;
  }
  return r;
}

// ---- The service -----------------------------------------------------------------------------

struct FakeService::Impl {
  // Used for both the service's routes and the control routes of the admin port.
  struct Route {
    std::string method;
    std::string pattern;
    Pattern compiled;
    FakeHandler handler;
  };
  // Answers are used up from the front. A script whose list has run empty stays in place but no
  // longer matches, so the route table answers again.
  struct Script {
    std::string method;
    std::string pattern;
    Pattern compiled;
    std::deque<FakeAnswer> answers;
  };
  // What lives while the service runs. The acceptors come after the io_context so they go first.
  struct Runtime {
    asio::io_context io{1};
    // Keeps io.run() from returning at moments when no operation is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::optional<tcp::acceptor> tls, plain, admin;
    std::thread thread;
  };

  // Set by the constructor and handed to route handlers, which reach accounts and other state
  // through the public methods.
  FakeService* owner = nullptr;
  Options options;

  // Guards the fields from context to plainEnabled. The public methods lock it themselves, so they
  // must not be called while it is held.
  mutable std::mutex mutex;
  mutable std::condition_variable logChanged;
  // Replaced as a whole by useCertificate(), never changed in place; each connection holds a
  // reference to the one it began with.
  std::shared_ptr<ssl::context> context;
  std::vector<Route> routes;
  std::vector<Route> controlRoutes;
  std::vector<Script> scripts;
  std::vector<FakeAccount> accounts;
  std::vector<FakeRequest> log;
  uint64_t connections = 0;
  FakeUpgradeHandler upgrade;
  bool plainEnabled = true;

  std::unique_ptr<Runtime> runtime;
  // The ports really bound, which matters when port 0 was asked for. plainPort starts as the
  // requested port and afterwards serves to bind the same one again.
  uint16_t tlsPort = 0, plainPort = 0, adminPort = 0;

  std::shared_ptr<ssl::context> currentContext() {
    std::lock_guard<std::mutex> lock(mutex);
    return context;
  }

  // Numbers start at 1. serveTLS() takes one before the handshake, so a client that rejects the
  // certificate is counted too; admin and plain connections get none.
  uint64_t nextConnection() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++connections;
  }

  // Splits the target: "/api/items?tag=a%20b&x" gives the path "api/items", the query
  // "tag=a%20b&x" and the items "tag" = "a b" and "x" = "". The path loses one leading slash and
  // stays percent-encoded, so patterns are written without that slash.
  FakeRequest makeRequest(const http::request<http::string_body>& req,
                          uint64_t connection,
                          const std::string& serverName) {
    FakeRequest r;
    r.connection = connection;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    std::string_view target = req.target();
    size_t q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (!path.empty() && path.front() == '/')
      path.remove_prefix(1);
    r.path = std::string(path);
    if (q != std::string_view::npos) {
      r.query = std::string(target.substr(q + 1));
      std::string_view rest = r.query;
      while (!rest.empty()) {
        // Without a further "&" or "=", npos makes substr() take all that remains, so an item
        // without "=" becomes a name with an empty value.
        size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        size_t eq = item.find('=');
        r.queryItems.emplace_back(
            percentDecode(item.substr(0, eq)),
            eq == std::string_view::npos ? "" : percentDecode(item.substr(eq + 1)));
        if (amp == std::string_view::npos)
          break;
        rest.remove_prefix(amp + 1);
      }
    }
    for (const auto& field : req)
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    r.serverName = serverName;
    r.received = std::chrono::steady_clock::now();
    return r;
  }

  // The handler of the last added route that takes the request, with the path's parameters put
  // into the request; none when no route does. Called with the mutex held.
  static FakeHandler findRoute(const std::vector<Route>& table, FakeRequest& request) {
    std::smatch match;
    // Searched from the back so that a test's own route overrides one the constructor installed
    // for the same path.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
      if (methodMatches(it->method, request.method) &&
          std::regex_match(request.path, match, it->compiled.regex)) {
        // Decoded only after matching, so an encoded slash does not split a segment: "a%2Fb" fits
        // one "{id}" and arrives as "a/b".
        for (size_t i = 0; i < it->compiled.names.size(); ++i)
          request.params[it->compiled.names[i]] = percentDecode(match[i + 1].str());
        return it->handler;
      }
    }
    return {};
  }

  // Logs the request and finds its answer: a scripted one, the route table's, or 404.
  FakeResponse answer(FakeRequest& request) {
    FakeHandler handler;
    std::optional<FakeResponse> scripted;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Looked up even if a script will answer, because it also fills in the path's parameters for
      // the log. The handler is a copy and is called below, after the lock is released.
      handler = findRoute(routes, request);
      std::smatch match;
      // Scripts are tried in the order they were added, unlike routes, and the first one with
      // answers left wins.
      for (Script& script : scripts) {
        if (script.answers.empty() || !methodMatches(script.method, request.method) ||
            !std::regex_match(request.path, match, script.compiled.regex))
          continue;
        // emplace() keeps a parameter that the route already set under the same name.
        for (size_t i = 0; i < script.compiled.names.size(); ++i)
          request.params.emplace(script.compiled.names[i], percentDecode(match[i + 1].str()));
        FakeAnswer& next = script.answers.front();
        scripted = next.response;
        // The answer was copied above, so it may be removed now. With times = 2 it serves two
        // requests and is popped on the second; with zero or less it is never used up.
        if (next.times > 0 && --next.times == 0)
          script.answers.pop_front();
        break;
      }
      // Logged before the answer is produced or sent, so a test can see a request whose answer is
      // delayed or dropped.
      log.push_back(request);
    }
    logChanged.notify_all();
    if (scripted)
      return *scripted;
    // Called without the mutex, since handlers use methods such as requireToken() that lock it. It
    // runs on the service's thread, so a handler that blocks holds up every connection.
    if (handler)
      return handler(request, *owner);
    return FakeResponse::json({{"error", "not found"}}, 404);
  }

  static http::response<http::string_body> makeResponse(const FakeResponse& answer,
                                                        unsigned version,
                                                        bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    res.set(http::field::server, "tollan-fake-service");
    if (!answer.body.empty() || answer.status != 204)
      res.set(http::field::content_type, answer.contentType);
    // set() replaces, so an answer can override the server name and content type above; of two
    // equal names in the answer the later one stays.
    for (const auto& [name, value] : answer.headers)
      res.set(name, value);
    res.body() = answer.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (answer.chunked) {
      // prepare_payload() has set a Content-Length, and a message must not carry both that and
      // chunked framing.
      res.content_length(boost::none);
      res.chunked(true);
    }
    return res;
  }

  // Reads one whole request; false on a closed connection, a timeout or malformed input alike. The
  // caller keeps the buffer between calls, because a read may already have taken in the start of
  // the next request.
  template <class Stream>
  static awaitable<bool> readRequest(Stream& stream,
                                     beast::flat_buffer& buffer,
                                     http::request<http::string_body>* out) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // The limit covers the whole read, including the idle wait for the next request on a kept
    // connection.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(120));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    (void)n;
    if (ec)
      co_return false;
    *out = parser.release();
    co_return true;
  }

  // Serves one TLS connection from handshake to end. The context is held for as long as the
  // coroutine runs, so a change of certificate does not disturb it.
  awaitable<void> serveTLS(tcp::socket socket) {
    uint64_t connection = nextConnection();
    std::shared_ptr<ssl::context> ctx = currentContext();
    if (!ctx)
      co_return;
    auto stream = std::make_unique<FakeTLSStream>(std::move(socket), *ctx);
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(30));
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::server, kUseTuple);
    if (hec)
      co_return;
    // Null when the client sent no server name, which is recorded as an empty string.
    const char* sni = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name);
    std::string serverName = sni ? sni : "";

    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      bool ok = co_await readRequest(*stream, buffer, &req);
      if (!ok)
        co_return;
      // Without a handler, or for a target other than "/", the upgrade request is answered and
      // logged like any other. One that is handed over does not appear in the request log.
      if (beast::websocket::is_upgrade(req)) {
        FakeUpgradeHandler handler;
        {
          std::lock_guard<std::mutex> lock(mutex);
          handler = upgrade;
        }
        if (handler && req.target() == "/") {
          // The limit set by readRequest() would otherwise still apply and cut the WebSocket after
          // two minutes.
          beast::get_lowest_layer(*stream).expires_never();
          // The buffer goes along because it may hold bytes the client sent right after the
          // upgrade. Stream, buffer and request are moved from here on, so the coroutine must
          // return.
          auto up = std::unique_ptr<FakeUpgrade>(new FakeUpgrade{
              ctx, std::move(*stream), std::move(buffer), std::move(req), connection});
          handler(std::move(up));
          co_return;
        }
      }
      FakeRequest request = makeRequest(req, connection, serverName);
      FakeResponse response = answer(request);
      // Only this connection waits; the timer leaves the thread free for others. The stream's time
      // limit is lifted so that a long delay does not run into it.
      if (response.delay.count() > 0) {
        beast::get_lowest_layer(*stream).expires_never();
        asio::steady_timer timer(co_await asio::this_coro::executor, response.delay);
        co_await timer.async_wait(kUseTuple);
      }
      // Comes after the delay and before trickle, so drop wins over both a body and trickling. The
      // TCP socket is closed beneath TLS, and the client gets no close notification.
      if (response.drop) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*stream).socket().close(ignored);
        co_return;
      }
      if (response.trickle.count() > 0) {
        co_await trickle(*stream, response, req.version());
        co_return;
      }
      auto res = makeResponse(response, req.version(), req.keep_alive());
      beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(120));
      auto [wec, wn] = co_await http::async_write(*stream, res, kUseTuple);
      (void)wn;
      if (wec)
        co_return;
      if (!res.keep_alive())
        break;
    }
    // Reached only when the connection is not kept alive. The short limit is for clients that
    // never answer the TLS shutdown.
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(2));
    co_await stream->async_shutdown(kUseTuple);
  }

  // The header at once, then the body byte by byte; the connection ends with the body.
  static awaitable<void> trickle(FakeTLSStream& stream,
                                 const FakeResponse& response,
                                 unsigned version) {
    auto res = makeResponse(response, version, false);
    // A serializer of its own allows the header to be written without the body, which the loop
    // below then sends.
    http::response_serializer<http::string_body> serializer(res);
    beast::get_lowest_layer(stream).expires_never();
    auto [hec, hn] = co_await http::async_write_header(stream, serializer, kUseTuple);
    (void)hn;
    if (hec)
      co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A body of 10 bytes with a trickle of 100 ms takes about a second. A client that gives up
    // ends the loop through the write error.
    for (char byte : response.body) {
      timer.expires_after(response.trickle);
      co_await timer.async_wait(kUseTuple);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(&byte, 1), kUseTuple);
      (void)n;
      if (ec)
        co_return;
    }
    co_await stream.async_shutdown(kUseTuple);
  }

  // Plain HTTP with the same loop as serveTLS(), but delay, trickle and drop of an answer have no
  // effect here. Built-in routes are tried before those from addControlRoute().
  awaitable<void> serveAdmin(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      bool ok = co_await readRequest(stream, buffer, &req);
      if (!ok)
        co_return;
      FakeResponse response;
      if (!control(req, &response))
        response = co_await controlRoute(req);
      auto res = makeResponse(response, req.version(), req.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
      (void)wn;
      if (wec || !res.keep_alive())
        break;
    }
    boost::system::error_code ignored;
    // Ends only the sending side, so the client can still read the last answer.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // The control interface: GET /requests, DELETE /requests, POST /script, POST /reset,
  // GET /status.
  // The built-in routes; false when none of them is the request's.
  bool control(const http::request<http::string_body>& req, FakeResponse* out) {
    // Compared whole, so a target with a query, such as "/requests?x", matches none of the
    // built-in routes. The owner's methods lock the mutex, hence this runs without it.
    std::string_view target = req.target();
    if (target == "/requests" && req.method() == http::verb::get) {
      *out = FakeResponse::json(owner->requestLogJSON());
    } else if (target == "/requests" && req.method() == http::verb::delete_) {
      owner->clearRequests();
      *out = FakeResponse::json(nlohmann::json::object());
    } else if (target == "/script" && req.method() == http::verb::post) {
      std::string error;
      nlohmann::json script = nlohmann::json::parse(req.body(), nullptr, false);
      // applyScript() sets the error for what it rejects; an empty one means that the body did not
      // parse.
      if (script.is_discarded() || !owner->applyScript(script, &error))
        *out = FakeResponse::json({{"error", error.empty() ? "not JSON" : error}}, 400);
      else
        *out = FakeResponse::json(nlohmann::json::object());
    } else if (target == "/reset" && req.method() == http::verb::post) {
      // Accounts and routes stay as they are; only scripts and the log are emptied.
      owner->clearScripts();
      owner->clearRequests();
      *out = FakeResponse::json(nlohmann::json::object());
    } else if (target == "/status" && req.method() == http::verb::get) {
      *out = FakeResponse::json({{"port", tlsPort},
                                 {"plain_port", plainPort},
                                 {"plain_listener", owner->isPlainListenerEnabled()},
                                 {"connections", owner->connectionCount()},
                                 {"requests", owner->requestCount()}});
    } else {
      return false;
    }
    return true;
  }

  // A route added with addControlRoute(). Its handler runs on a thread of its own, since it may
  // wait for work on this one (the push endpoint's commands do); the answer is picked up here.
  // A handler still running when the service stops is left to finish, or not, on its own.
  awaitable<FakeResponse> controlRoute(const http::request<http::string_body>& req) {
    FakeRequest request = makeRequest(req, 0, "");
    FakeHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      handler = findRoute(controlRoutes, request);
    }
    if (!handler)
      co_return FakeResponse::json({{"error", "not found"}}, 404);
    // Shared by the coroutine and the handler's thread, so it lives until the later of the two is
    // done with it.
    struct Result {
      std::mutex mutex;
      std::optional<FakeResponse> response;
    };
    auto result = std::make_shared<Result>();
    std::thread([result, handler, request = std::move(request), service = owner] {
      FakeResponse response = handler(request, *service);
      std::lock_guard<std::mutex> lock(result->mutex);
      result->response = std::move(response);
    }).detach();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      {
        // The lock ends with this block, before the wait below; held across it, it would keep the
        // handler's thread from storing the answer.
        std::lock_guard<std::mutex> lock(result->mutex);
        if (result->response)
          co_return std::move(*result->response);
      }
      // Polling with a timer keeps the service's thread free for the work the handler may be
      // waiting for.
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(kUseTuple);
    }
  }

  // Accepts until the acceptor is closed. The kind is 0 for the TLS port, 1 for the plain one and
  // 2 for the admin port.
  awaitable<void> acceptLoop(tcp::acceptor& acceptor, int kind) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      if (ec) {
        // Other errors, such as a client gone before it was accepted, must not end the listener.
        // The abort is tested first, so a loop whose acceptor was closed and reset ends without
        // touching it.
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
          co_return;
        continue;
      }
      if (kind == 0) {
        // A coroutine of its own, so that a slow client does not hold up the next accept.
        asio::co_spawn(acceptor.get_executor(), serveTLS(std::move(socket)), asio::detached);
      } else if (kind == 1) {
        // The reachability test only connects; the connection has served its purpose.
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        asio::co_spawn(acceptor.get_executor(), serveAdmin(std::move(socket)), asio::detached);
      }
    }
  }

  // Opens, binds and listens, each step only if the one before succeeded. With port 0 the system
  // chooses, and bound receives the actual number. Needs a runtime.
  bool listen(std::optional<tcp::acceptor>& acceptor,
              uint16_t port,
              uint16_t* bound,
              std::string* error) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.address, ec);
    if (ec) {
      if (error)
        *error = "bad address " + options.address;
      return false;
    }
    tcp::endpoint endpoint(address, port);
    acceptor.emplace(runtime->io);
    acceptor->open(endpoint.protocol(), ec);
    // Lets a service restart on a port whose old connections are still winding down.
    if (!ec)
      acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
      acceptor->bind(endpoint, ec);
    if (!ec)
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (error)
        *error = "cannot listen on " + options.address + ":" + std::to_string(port) + ": " +
                 ec.message();
      // An empty optional is how the other methods tell that nothing is listening.
      acceptor.reset();
      return false;
    }
    *bound = acceptor->local_endpoint().port();
    return true;
  }

  // Runs on the service's thread. plainPort is both the request and the result, so a listener
  // switched off and on again comes back at the same port. A failed bind is not reported.
  void startPlain() {
    std::string ignored;
    if (listen(runtime->plain, plainPort, &plainPort, &ignored))
      asio::co_spawn(runtime->io, acceptLoop(*runtime->plain, 1), asio::detached);
  }
};

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->options = std::move(options);
  if (impl_->options.plainPort)
    impl_->plainPort = *impl_->options.plainPort;
  // Installed first, so routes a test adds later take precedence in findRoute().
  if (impl_->options.serviceRoutes) {
    installServiceRoutes(*this);
    installStatusRoutes(*this);
  }
}

FakeService::~FakeService() {
  stop();
}

// Returns true at once when already running. The configured certificate is loaded only if
// useCertificate() has not set one before. On any failure the runtime is discarded and the service
// counts as not running.
bool FakeService::start(std::string* error) {
  if (impl_->runtime)
    return true;
  if (!impl_->currentContext() &&
      !useCertificate(impl_->options.certificateFile, impl_->options.keyFile, error))
    return false;
  impl_->runtime = std::make_unique<Impl::Runtime>();
  Impl& impl = *impl_;
  if (!impl.listen(impl.runtime->tls, impl.options.port, &impl.tlsPort, error)) {
    impl_->runtime.reset();
    return false;
  }
  asio::co_spawn(impl.runtime->io, impl.acceptLoop(*impl.runtime->tls, 0), asio::detached);
  if (impl.options.adminPort) {
    if (!impl.listen(impl.runtime->admin, *impl.options.adminPort, &impl.adminPort, error)) {
      impl_->runtime.reset();
      return false;
    }
    asio::co_spawn(impl.runtime->io, impl.acceptLoop(*impl.runtime->admin, 2), asio::detached);
  }
  if (impl.options.plainPort && isPlainListenerEnabled()) {
    // Uses the port bound last time, so a restart keeps the plain port; the TLS port is taken
    // afresh from the options and may differ when that is 0.
    if (!impl.listen(impl.runtime->plain, impl.plainPort, &impl.plainPort, error)) {
      impl_->runtime.reset();
      return false;
    }
    asio::co_spawn(impl.runtime->io, impl.acceptLoop(*impl.runtime->plain, 1), asio::detached);
  }
  // Started last: the accept loops queued above begin only now, when all ports are known, and the
  // failure paths have no thread to join.
  impl.runtime->thread = std::thread([&io = impl.runtime->io] { io.run(); });
  return true;
}

// Must not be called from a route handler, since it joins the thread that the handler runs on.
// Open connections end when the io_context is destroyed with its suspended coroutines.
void FakeService::stop() {
  if (!impl_->runtime)
    return;
  impl_->runtime->io.stop();
  if (impl_->runtime->thread.joinable())
    impl_->runtime->thread.join();
  impl_->runtime.reset();
}

bool FakeService::isRunning() const {
  return impl_->runtime != nullptr;
}

// Zero until the first successful bind; stop() leaves the last value in place.
uint16_t FakeService::port() const {
  return impl_->tlsPort;
}

uint16_t FakeService::plainPort() const {
  return impl_->plainPort;
}

uint16_t FakeService::adminPort() const {
  return impl_->adminPort;
}

void FakeService::addRoute(std::string method, std::string pattern, FakeHandler handler) {
  // Compiled before locking, so the service's thread does not wait for the regex.
  Pattern compiled = compilePattern(pattern);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes.push_back(
      {std::move(method), std::move(pattern), std::move(compiled), std::move(handler)});
}

// Consulted only on the admin port, after the built-in routes. The handler runs on a separate
// thread, so it must cope with running beside the service's own.
void FakeService::addControlRoute(std::string method, std::string pattern, FakeHandler handler) {
  Pattern compiled = compilePattern(pattern);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->controlRoutes.push_back(
      {std::move(method), std::move(pattern), std::move(compiled), std::move(handler)});
}

// Replaces an earlier script with the same method and pattern text and puts the new one last in
// the order of search. An empty list of answers thus returns the path to the route table.
void FakeService::script(std::string method, std::string pattern, std::vector<FakeAnswer> answers) {
  Pattern compiled = compilePattern(pattern);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& scripts = impl_->scripts;
  scripts.erase(std::remove_if(scripts.begin(), scripts.end(),
                               [&](const Impl::Script& s) {
                                 return s.method == method && s.pattern == pattern;
                               }),
                scripts.end());
  scripts.push_back({std::move(method), std::move(pattern), std::move(compiled),
                     std::deque<FakeAnswer>(answers.begin(), answers.end())});
}

void FakeService::clearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts.clear();
}

void FakeService::addAccount(FakeAccount account) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->accounts.push_back(std::move(account));
}

// Returns a copy, so later changes need updateAccount(). An empty token finds nobody, even though
// accounts without a token hold an empty one.
std::optional<FakeAccount> FakeService::accountForToken(std::string_view token) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const FakeAccount& account : impl_->accounts)
    if (!token.empty() && account.token == token)
      return account;
  return std::nullopt;
}

std::optional<FakeAccount> FakeService::accountForCredentials(std::string_view email,
                                                              std::string_view password) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const FakeAccount& account : impl_->accounts)
    if (account.email == email && account.password == password)
      return account;
  return std::nullopt;
}

// Changes the first account with the token; false when there is none. The change runs with the
// mutex held, so calling a locking method of the service from it would deadlock.
bool FakeService::updateAccount(std::string_view token,
                                const std::function<void(FakeAccount&)>& change) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (FakeAccount& account : impl_->accounts) {
    if (account.token == token) {
      change(account);
      return true;
    }
  }
  return false;
}

// The body has the list to itself while it runs, under the same ban on calling the service's
// locking methods.
void FakeService::withAccounts(const std::function<void(std::vector<FakeAccount>&)>& body) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  body(impl_->accounts);
}

// Looks at the query item "token", not at headers. An empty result means the request may go on,
// with the account copied out if wanted; otherwise the caller returns the 401 it is given.
std::optional<FakeResponse> FakeService::requireToken(const FakeRequest& request,
                                                      FakeAccount* account) const {
  auto token = request.queryValue("token");
  auto found = token ? accountForToken(*token) : std::nullopt;
  if (!found) {
    FakeResponse refusal = FakeResponse::json({{"error", "unauthorized"}}, 401);
    refusal.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Application\"");
    return refusal;
  }
  if (account)
    *account = *found;
  return std::nullopt;
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

// Compares exactly, with the path as makeRequest() stores it: "api/items", without leading slash
// or query.
std::vector<FakeRequest> FakeService::requests(std::string_view method,
                                               std::string_view path) const {
  std::vector<FakeRequest> out;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const FakeRequest& r : impl_->log)
    if (r.method == method && r.path == path)
      out.push_back(r);
  return out;
}

size_t FakeService::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log.size();
}

// Counts what is in the log now, so clearRequests() starts the count again. Returns at once if
// enough is there, and false when the time runs out first.
bool FakeService::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->logChanged.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

void FakeService::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
}

size_t FakeService::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->connections;
}

bool FakeService::useCertificate(const std::string& certificateFile,
                                 const std::string& keyFile,
                                 std::string* error) {
  // Built completely before it is swapped in, so a bad file leaves the former certificate in use.
  // A successful change applies to connections accepted afterwards, also while the service runs.
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1,
                       ec);
  if (!ec)
    context->use_certificate_chain_file(certificateFile, ec);
  if (!ec)
    context->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) {
    if (error)
      *error = "cannot use certificate " + certificateFile + ": " + ec.message();
    return false;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->context = std::move(context);
  return true;
}

// While the service is stopped only the flag changes, and start() reads it.
void FakeService::setPlainListenerEnabled(bool enabled) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->plainEnabled == enabled)
      return;
    impl_->plainEnabled = enabled;
  }
  if (!impl_->runtime || !impl_->options.plainPort)
    return;
  Impl* impl = impl_.get();
  // The acceptor is used on the service's thread, so the change is posted there and may take
  // effect shortly after this method returns.
  asio::post(impl->runtime->io, [impl, enabled] {
    if (!enabled) {
      if (impl->runtime->plain) {
        boost::system::error_code ignored;
        // Closing aborts the pending accept, which ends the accept loop.
        impl->runtime->plain->close(ignored);
        impl->runtime->plain.reset();
      }
    } else if (!impl->runtime->plain) {
      impl->startPlain();
    }
  });
}

bool FakeService::isPlainListenerEnabled() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->plainEnabled;
}

// An empty handler takes the hook back; upgrade requests are then answered like ordinary ones.
void FakeService::setUpgradeHandler(FakeUpgradeHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->upgrade = std::move(handler);
}

// Applies accounts, then routes, then the plain listener. It stops at the first error, and what
// was applied before it stays.
bool FakeService::applyScript(const nlohmann::json& script, std::string* error) {
  auto fail = [error](std::string why) {
    if (error)
      *error = std::move(why);
    return false;
  };
  if (!script.is_object())
    return fail("a script must be an object");
  if (script.contains("accounts")) {
    if (!script["accounts"].is_array())
      return fail("\"accounts\" must be a list");
    for (const auto& a : script["accounts"]) {
      // A missing "email" yields null here, so one test covers both absence and a wrong type.
      if (!a.is_object() || !a.value("email", nlohmann::json()).is_string())
        return fail("an account needs an \"email\"");
      std::string email = a.value("email", "");
      // Touches only the fields present, so a script can change a known account's token and leave
      // its password alone.
      auto fill = [&a](FakeAccount& account) {
        if (a.contains("password") && a["password"].is_string())
          account.password = a["password"].get<std::string>();
        if (a.contains("token") && a["token"].is_string())
          account.token = a["token"].get<std::string>();
        if (a.contains("alarm_systems"))
          account.alarmSystems = a["alarm_systems"];
      };
      bool known = false;
      withAccounts([&](std::vector<FakeAccount>& accounts) {
        for (FakeAccount& account : accounts) {
          if (account.email == email) {
            fill(account);
            known = true;
          }
        }
      });
      // Done after withAccounts() has returned, because addAccount() takes the mutex itself.
      if (!known) {
        FakeAccount account;
        account.email = email;
        fill(account);
        addAccount(std::move(account));
      }
    }
  }
  if (script.contains("routes")) {
    if (!script["routes"].is_array())
      return fail("\"routes\" must be a list");
    for (const auto& r : script["routes"]) {
      if (!r.is_object() || !r.value("path", nlohmann::json()).is_string())
        return fail("a route needs a \"path\"");
      std::vector<FakeAnswer> answers;
      // Without "answers" the list is empty, which cancels an earlier script for the same method
      // and path.
      for (const auto& a : r.value("answers", nlohmann::json::array())) {
        std::string why;
        auto response = FakeResponse::fromJSON(a, &why);
        if (!response)
          return fail(why);
        // An answer serves one request unless "times" says otherwise; 0 makes it last until the
        // script is replaced or cleared.
        answers.push_back({*response, a.value("times", 1)});
      }
      // The parameter named script hides the method, hence this->.
      this->script(r.value("method", "*"), r.value("path", ""), std::move(answers));
    }
  }
  if (script.contains("plain_listener"))
    setPlainListenerEnabled(script.value("plain_listener", true));
  return true;
}

nlohmann::json FakeService::requestLogJSON() const {
  nlohmann::json out = nlohmann::json::array();
  // Works on a copy of the log, so the mutex is not held while the JSON is built.
  for (const FakeRequest& r : requests())
    out.push_back(r.toJSON());
  return out;
}

// Points to the asio::io_context of the running service and is null otherwise. stop() destroys
// that object, so the pointer must not be kept beyond it.
void* FakeService::nativeContext() {
  return impl_->runtime ? &impl_->runtime->io : nullptr;
}

}  // namespace tollan::fake
