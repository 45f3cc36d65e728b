/*
 * Carries json notifications as D-Bus signals, using sd-bus and a run loop. Posting encodes the
 * object into a message and sends it. Receiving starts at the socket watch, the timer or a posted
 * task, which call process(); sd-bus then calls onSignal() to decode and queue, and
 * deliverPending() hands the queue to the observers. Loop callbacks hold the shared Impl weakly,
 * so they do nothing once it has gone. process() ends in rearm(), because what sd-bus waits for
 * can change in a round. Observers outlast a lost bus, and the next post or added observer opens
 * it again.
 */
#include "platform/bus/BusConnection.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/bus/BusNative.h"
#include "platform/syslog/SystemLog.h"
#include "platform/thread/SequenceChecker.h"

namespace tollan {
namespace {

using json = nlohmann::json;

// Deeper user information than any of ours is refused rather than recursed into.
constexpr int kMaxDepth = 32;
// Unique names are never reused by a bus daemon, so the cache only ever grows; forgetting it now
// and then costs one more question per sender.
constexpr size_t kMaxCachedSenders = 1024;

std::atomic<BusConnection*> gSystem{nullptr};

int appendDictionary(sd_bus_message* m, const json& object, int depth);

// Appends one json value as a D-Bus variant. A failure can leave containers open in the message,
// so the caller has to drop the whole message, as postNotification() does.
int appendVariant(sd_bus_message* m, const json& value, int depth) {
  if (depth > kMaxDepth)
    return -EINVAL;
  switch (value.type()) {
    case json::value_t::string:
      return sd_bus_message_append(m, "v", "s", value.get_ref<const std::string&>().c_str());
    case json::value_t::boolean:
      // sd-bus takes a boolean from the argument list as an int.
      return sd_bus_message_append(m, "v", "b", value.get<bool>() ? 1 : 0);
    case json::value_t::number_integer:
      return sd_bus_message_append(m, "v", "x", value.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = value.get<uint64_t>();
      // Values that fit go out signed, so 3 has type x whether json holds it as signed or
      // unsigned. Numbers above 9223372036854775807, such as 18446744073709551615, need the
      // unsigned type t.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return sd_bus_message_append(m, "v", "x", static_cast<int64_t>(u));
      return sd_bus_message_append(m, "v", "t", u);
    }
    case json::value_t::number_float:
      return sd_bus_message_append(m, "v", "d", value.get<double>());
    case json::value_t::binary: {
      int r = sd_bus_message_open_container(m, 'v', "ay");
      if (r >= 0) {
        const auto& bytes = value.get_binary();
        r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
      }
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case json::value_t::array: {
      // A D-Bus array holds one element type, so each element gets a variant of its own and [1,
      // "two"] can travel as av. Two containers are opened here, the variant and the array, and
      // both must be closed.
      int r = sd_bus_message_open_container(m, 'v', "av");
      if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "v");
      for (auto it = value.begin(); r >= 0 && it != value.end(); ++it)
        r = appendVariant(m, *it, depth + 1);
      if (r >= 0)
        r = sd_bus_message_close_container(m);
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    case json::value_t::object: {
      // Just the variant is opened here, because appendDictionary() opens and closes the array
      // itself.
      int r = sd_bus_message_open_container(m, 'v', "a{sv}");
      if (r >= 0)
        r = appendDictionary(m, value, depth + 1);
      return r < 0 ? r : sd_bus_message_close_container(m);
    }
    // D-Bus has no null, so a null at any depth makes the whole post fail instead of quietly
    // losing its key.
    case json::value_t::null:
    case json::value_t::discarded:
      return -EINVAL;
  }
  return -EINVAL;
}

int appendDictionary(sd_bus_message* m, const json& object, int depth) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (auto it = object.begin(); r >= 0 && it != object.end(); ++it) {
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0)
      r = sd_bus_message_append_basic(m, 's', it.key().c_str());
    if (r >= 0)
      r = appendVariant(m, it.value(), depth);
    if (r >= 0)
      r = sd_bus_message_close_container(m);
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// Reads the next complete value of any type, so that notifications from posters that are not
// ours (other argument types inside the variants) still come through.
int readValue(sd_bus_message* m, json* out, int depth);

// Json objects take only string keys, so a key of another type is stored as its json text: the
// integer 7 becomes "7".
std::string keyText(const json& key) {
  return key.is_string() ? key.get<std::string>() : key.dump();
}

// Reads the array, struct or variant that readValue() has just peeked at, and answers 1 or a
// negative errno value. `contents` is the signature inside the container, "{sv}" for a{sv}.
int readContainer(sd_bus_message* m, char type, const char* contents, json* out, int depth) {
  if (type == 'a' && strcmp(contents, "y") == 0) {
    const void* p = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &p, &size);
    if (r < 0)
      return r;
    const auto* bytes = static_cast<const uint8_t*>(p);
    *out = json::binary(std::vector<uint8_t>(bytes, bytes + size));
    return 1;
  }
  int r = sd_bus_message_enter_container(m, type, contents);
  if (r <= 0)
    return r < 0 ? r : -EBADMSG;
  if (type == 'v') {
    r = readValue(m, out, depth + 1);
  } else if (type == 'a' && contents[0] == '{') {
    // A dictionary: entries of (key, value); the entry's own signature is inside the braces.
    std::string entry(contents + 1, strlen(contents) - 2);
    json object = json::object();
    // For contents "{sv}", 4 characters long, `entry` is the 2 characters "sv". Entering answers 0
    // after the last entry, which ends the loop with r at 0 and so passes as success below.
    while ((r = sd_bus_message_enter_container(m, 'e', entry.c_str())) > 0) {
      json key, value;
      r = readValue(m, &key, depth + 1);
      if (r > 0)
        r = readValue(m, &value, depth + 1);
      if (r > 0)
        r = sd_bus_message_exit_container(m);
      if (r < 0)
        break;
      // If a key occurs twice, the last value wins.
      object[keyText(key)] = std::move(value);
    }
    *out = std::move(object);
  } else {
    // An array of anything else, or a struct: a json array.
    json array = json::array();
    while ((r = sd_bus_message_at_end(m, 0)) == 0) {
      json element;
      r = readValue(m, &element, depth + 1);
      if (r <= 0) {
        // The end check has just said there is more, so a 0 from readValue() is a malformed
        // message; left as 0 it would get past the error check below.
        r = r < 0 ? r : -EBADMSG;
        break;
      }
      array.push_back(std::move(element));
    }
    *out = std::move(array);
  }
  if (r < 0)
    return r;
  r = sd_bus_message_exit_container(m);
  return r < 0 ? r : 1;
}

// Reads the value at the message's current position and steps past it. Answers a positive number
// for a value, 0 at the end of the enclosing container and a negative errno value on failure.
int readValue(sd_bus_message* m, json* out, int depth) {
  if (depth > kMaxDepth)
    return -EBADMSG;
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0)
    return r;
  switch (type) {
    case 'v':
    case 'a':
    case 'r':
      return readContainer(m, type, contents, out, depth);
    case 's':
    case 'o':
    case 'g': {
      // The pointer refers to the message's own memory, so the text is copied out before the
      // message goes.
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, type, &s);
      *out = std::string(s ? s : "");
      return r;
    }
    case 'b': {
      int b = 0;
      r = sd_bus_message_read_basic(m, type, &b);
      *out = b != 0;
      return r;
    }
    case 'd': {
      double d = 0;
      r = sd_bus_message_read_basic(m, type, &d);
      *out = d;
      return r;
    }
    case 't': {
      uint64_t u = 0;
      r = sd_bus_message_read_basic(m, type, &u);
      *out = u;
      return r;
    }
    case 'h': {
      int fd = -1;  // descriptors mean nothing in user information
      // The descriptor stays the message's own and is read just to step past it. The null left in
      // its place would make appendVariant() refuse this user information if it were posted again.
      r = sd_bus_message_read_basic(m, type, &fd);
      *out = nullptr;
      return r;
    }
    default: {
      // y n q i u x: any integer fits a signed 64-bit value.
      union {
        uint8_t y;
        int16_t n;
        uint16_t q;
        int32_t i;
        uint32_t u;
        int64_t x;
      } v{};
      // sd-bus fills in the member that belongs to the type, so the cases below must read that
      // same member: a y of 200 read as an unsigned byte gives 200, not -56.
      r = sd_bus_message_read_basic(m, type, &v);
      if (r < 0)
        return r;
      switch (type) {
        case 'y':
          *out = static_cast<int64_t>(v.y);
          break;
        case 'n':
          *out = static_cast<int64_t>(v.n);
          break;
        case 'q':
          *out = static_cast<int64_t>(v.q);
          break;
        case 'i':
          *out = static_cast<int64_t>(v.i);
          break;
        case 'u':
          *out = static_cast<int64_t>(v.u);
          break;
        case 'x':
          *out = v.x;
          break;
        default:
          return -EBADMSG;
      }
      return r;
    }
  }
}

// Uses the clock that sd_bus_get_timeout() counts in, so rearm() can subtract the two. 2 s and
// 500000 ns give 2000500.
uint64_t monotonicMicroseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// `bus` is set once connecting, subscribing and naming have all worked, so non-null means
// connected. close() leaves `entries` and `nextId` alone, which is why observers hear again after
// a reconnect and ids are not handed out twice.
struct BusConnection::Impl : std::enable_shared_from_this<BusConnection::Impl> {
  // `active` tells a delivery under way, which works from its own copy of the list, that the entry
  // has been removed.
  struct Entry {
    ObserverId id;
    std::string name;
    Handler handler;
    bool active = true;
  };

  Impl(RunLoop& l, Kind k) : loop(l), kind(k), timer(l) {}
  ~Impl() { close(); }

  bool open();
  void close();
  void process();
  void rearm();
  void deliverPending();
  void removeObserver(ObserverId id);
  std::optional<uid_t> uidOf(const std::string& sender);
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);

  const char* busName() const { return kind == Kind::kSession ? "Session" : "System"; }

  RunLoop& loop;
  Kind kind;
  sd_bus* bus = nullptr;
  sd_bus_slot* match = nullptr;
  std::string uniqueName;
  std::unique_ptr<FdWatch> watch;
  unsigned watchedEvents = 0;
  Timer timer;
  // True from a logged failure or loss until open() next succeeds; it keeps repeated attempts down
  // to one log line.
  bool reportedFailure = false;
  // Set when the BusConnection goes, possibly from inside one of its observers.
  bool destroyed = false;
  std::vector<std::shared_ptr<Entry>> entries;
  ObserverId nextId = 1;
  // The observer list is the loop thread's alone.
  SequenceChecker sequence;
  std::deque<DistributedNotification> pending;
  std::unordered_map<std::string, uid_t> senderUids;
};

// Makes one attempt when closed and does nothing when open. The work is done on the local `b`, so
// a failure halfway leaves `bus` null.
bool BusConnection::Impl::open() {
  if (bus)
    return true;
  sd_bus* b = nullptr;
  int r = kind == Kind::kSession ? sd_bus_open_user(&b) : sd_bus_open_system(&b);
  const char* step = "connect";
  if (r >= 0) {
    step = "subscribe";
    // The null sender and member match signals of any name from any poster, this connection
    // included. `this` goes along as a raw pointer, so close() must release the match before the
    // Impl goes.
    r = sd_bus_match_signal(b, &match, nullptr, kNotificationObjectPath, kNotificationInterface,
                            nullptr, &Impl::onSignal, this);
  }
  const char* name = nullptr;
  if (r >= 0) {
    step = "name";
    r = sd_bus_get_unique_name(b, &name);
  }
  if (r < 0) {
    // Both unrefs accept null, so this serves whichever step failed.
    match = sd_bus_slot_unref(match);
    sd_bus_flush_close_unref(b);
    if (!reportedFailure)
      systemLogf("%s bus unavailable (%s): %s", busName(), step, strerror(-r));
    reportedFailure = true;
    return false;
  }
  if (reportedFailure)
    systemLogf("%s bus connected as %s", busName(), name);
  reportedFailure = false;
  bus = b;
  uniqueName = name;
  rearm();
  return true;
}

// May be called on a closed connection, as ~Impl() does after ~BusConnection(). The watch goes
// before sd-bus closes the descriptor it listens on.
void BusConnection::Impl::close() {
  watch.reset();
  watchedEvents = 0;
  timer.invalidate();
  match = sd_bus_slot_unref(match);
  if (bus)
    bus = sd_bus_flush_close_unref(bus);
  uniqueName.clear();
  // Unique names are unique to one bus daemon. After a reconnect to a restarted one, ":1.42" may
  // be another user, so no remembered uid may survive.
  senderUids.clear();
}

int BusConnection::Impl::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Impl*>(userdata);
  DistributedNotification n;
  const char* member = sd_bus_message_get_member(m);
  const char* sender = sd_bus_message_get_sender(m);
  n.name = member ? member : "";
  n.sender = sender ? sender : "";
  const char* signature = sd_bus_message_get_signature(m, 1);
  std::string sig = signature ? signature : "";
  // Accepts no argument or exactly one a{sv}; a{sv} followed by anything else is logged and
  // dropped too.
  if (sig.empty()) {
    n.userInfo = json::object();
  } else {
    json info;
    int r = sig == "a{sv}" ? readValue(m, &info, 0) : -EBADMSG;
    if (r <= 0 || !info.is_object()) {
      systemLogf("Warning: dropped notification %s from %s with arguments (%s)", n.name.c_str(),
                 n.sender.c_str(), sig.c_str());
      return 0;
    }
    n.userInfo = std::move(info);
  }
  // Delivered once sd_bus_process() has returned (see process()).
  self->pending.push_back(std::move(n));
  return 0;
}

// Asks the daemon with a blocking call the first time a sender is seen. Failures are not cached,
// so that sender's next notification asks again.
std::optional<uid_t> BusConnection::Impl::uidOf(const std::string& sender) {
  if (!bus || sender.empty())
    return std::nullopt;
  if (sender == uniqueName)
    return geteuid();
  auto cached = senderUids.find(sender);
  if (cached != senderUids.end())
    return cached->second;
  sd_bus_creds* creds = nullptr;
  uid_t uid = 0;
  int r = sd_bus_get_name_creds(bus, sender.c_str(), SD_BUS_CREDS_EUID, &creds);
  if (r >= 0)
    r = sd_bus_creds_get_euid(creds, &uid);
  sd_bus_creds_unref(creds);
  if (r < 0)
    return std::nullopt;
  // Clearing comes before the insert, so the 1025th sender leaves a cache of one entry.
  if (senderUids.size() >= kMaxCachedSenders)
    senderUids.clear();
  senderUids.emplace(sender, uid);
  return uid;
}

void BusConnection::Impl::deliverPending() {
  while (!pending.empty()) {
    DistributedNotification n = std::move(pending.front());
    // Taken off the queue before a handler runs, so a nested loop does not deliver it twice. Such
    // a nested round may deliver later notifications before the remaining targets have heard this
    // one.
    pending.pop_front();
    n.senderUid = uidOf(n.sender);
    // Handlers may change `entries`, so the matches are copied first. An observer added by a
    // handler does not hear the current notification.
    std::vector<std::shared_ptr<Entry>> targets;
    for (const auto& e : entries) {
      if (e->name.empty() || e->name == n.name)
        targets.push_back(e);
    }
    for (const auto& e : targets) {
      if (!e->active)
        continue;
      Handler handler = e->handler;  // the entry may be removed while it runs
      handler(n);
      if (destroyed)
        return;
    }
  }
}

void BusConnection::Impl::process() {
  // Observers run between rounds of sd_bus_process(), never inside one, so they may post, call
  // on the bus, run a nested loop that processes again, or destroy the connection.
  auto keep = shared_from_this();
  while (bus) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0 || !sd_bus_is_open(bus)) {
      systemLogf("%s bus connection lost: %s", busName(), strerror(r < 0 ? -r : ENOTCONN));
      // The loss has been logged, so a failing open() after it stays quiet and a successful one
      // reports the new connection.
      reportedFailure = true;
      close();
      break;
    }
    if (!pending.empty()) {
      deliverPending();
      // Goes round again even when r is 0, because uidOf() and the handlers can make blocking
      // calls that leave received messages inside sd-bus, where the socket would not wake the loop
      // for them.
      continue;
    }
    if (r == 0)
      break;
  }
  rearm();
}

void BusConnection::Impl::rearm() {
  if (!bus)
    return;
  int events = sd_bus_get_events(bus);
  unsigned wanted = 0;
  if (events > 0 && (events & POLLIN))
    wanted |= FdWatch::kRead;
  // Wanted just while sd-bus has output waiting; a socket is writable nearly all the time and
  // would otherwise keep waking the loop.
  if (events > 0 && (events & POLLOUT))
    wanted |= FdWatch::kWrite;
  if (!watch || wanted != watchedEvents) {
    int fd = sd_bus_get_fd(bus);
    watch.reset();
    watchedEvents = wanted;
    if (fd >= 0 && wanted) {
      std::weak_ptr<Impl> weak = weak_from_this();
      watch = std::make_unique<FdWatch>(loop, fd, wanted, [weak](unsigned) {
        if (auto self = weak.lock())
          self->process();
      });
    }
  }
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
    uint64_t now = monotonicMicroseconds();
    // sd-bus gives an absolute time: with `until` at 5250000 and `now` at 5000000 the delay is
    // 0.25 s. A time already past gives 0, since the unsigned subtraction would wrap.
    double delay = until > now ? static_cast<double>(until - now) / 1e6 : 0.0;
    std::weak_ptr<Impl> weak = weak_from_this();
    timer.start(seconds(delay), [weak] {
      if (auto self = weak.lock())
        self->process();
    });
  } else {
    timer.invalidate();
  }
}

// ---- BusConnection --------------------------------------------------------------------------

BusConnection::BusConnection(RunLoop& loop, Kind kind) : impl_(std::make_shared<Impl>(loop, kind)) {
  impl_->open();
}

BusConnection::~BusConnection() {
  // A round of processing in progress (this destructor called by an observer) holds the
  // implementation until it has unwound; the bus is closed now either way.
  impl_->destroyed = true;
  impl_->close();
  for (const auto& e : impl_->entries)
    e->active = false;
  impl_->entries.clear();
  impl_->pending.clear();
}

BusConnection& BusConnection::system() {
  if (BusConnection* c = gSystem.load()) {
    RunLoop::checkIsMain(c->loop(), "The system bus connection");
    return *c;
  }
  // Made once, on the first call that finds nothing installed, and never deleted, so its
  // destructor does not run at exit.
  static BusConnection* processConnection = [] {
    auto* c = new BusConnection(RunLoop::main());
    BusConnection* expected = nullptr;
    // Keeps a connection that setSystem() has installed in the meantime.
    gSystem.compare_exchange_strong(expected, c);
    return c;
  }();
  BusConnection* c = gSystem.load();
  BusConnection& connection = c ? *c : *processConnection;
  RunLoop::checkIsMain(connection.loop(), "The system bus connection");
  return connection;
}

// Answers the previous connection so that the caller can put it back. Nothing is deleted here.
// After a null, system() falls back to the process's own connection.
BusConnection* BusConnection::setSystem(BusConnection* connection) {
  return gSystem.exchange(connection);
}

bool BusConnection::isConnected() const {
  return impl_->bus != nullptr;
}

std::string BusConnection::uniqueName() const {
  return impl_->uniqueName;
}

RunLoop& BusConnection::loop() const {
  return impl_->loop;
}

int BusConnection::postNotification(const std::string& name, const json& userInfo) {
  // Checked before the bus, so a wrong shape gives -EINVAL even when no bus can be reached.
  if (!userInfo.is_null() && !userInfo.is_object())
    return -EINVAL;
  if (!impl_->open())
    return -ENOTCONN;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_signal(impl_->bus, &m, kNotificationObjectPath, kNotificationInterface,
                                    name.c_str());
  if (r >= 0)
    r = appendDictionary(m, userInfo.is_null() ? json::object() : userInfo, 0);
  if (r >= 0)
    r = sd_bus_send(impl_->bus, m, nullptr);
  sd_bus_message_unref(m);
  if (r < 0) {
    systemLogf("Could not post %s: %s", name.c_str(), strerror(-r));
    return r;
  }
  // sd_bus_send() may leave output queued. The round scheduled here writes it and lets rearm()
  // watch for write readiness if some remains.
  processSoon();
  return 0;
}

BusConnection::ObserverId BusConnection::addObserver(std::string name, Handler handler) {
  TOLLAN_CHECK_SEQUENCE(impl_->sequence, "BusConnection::addObserver");
  auto entry = std::make_shared<Impl::Entry>();
  entry->id = impl_->nextId++;
  entry->name = std::move(name);
  entry->handler = std::move(handler);
  impl_->entries.push_back(entry);
  // The result is not needed: without a bus the entry stays registered and starts hearing once a
  // later open() succeeds.
  impl_->open();
  return entry->id;
}

ScopedObservation BusConnection::observe(std::string name, Handler handler) {
  ObserverId id = addObserver(std::move(name), std::move(handler));
  return ScopedObservation([weak = std::weak_ptr<Impl>(impl_), id] {
    if (auto impl = weak.lock())
      impl->removeObserver(id);
  });
}

void BusConnection::removeObserver(ObserverId id) {
  impl_->removeObserver(id);
}

void BusConnection::Impl::removeObserver(ObserverId id) {
  TOLLAN_CHECK_SEQUENCE(sequence, "BusConnection::removeObserver");
  auto it = std::find_if(entries.begin(), entries.end(),
                         [id](const std::shared_ptr<Impl::Entry>& e) { return e->id == id; });
  // An unknown id, or one removed before, is ignored.
  if (it == entries.end())
    return;
  (*it)->active = false;
  entries.erase(it);
}

int BusConnection::flush() {
  if (!impl_->bus)
    return -ENOTCONN;
  int r = sd_bus_flush(impl_->bus);
  // Flushing can change what sd-bus waits for, so the watch and timer are worked out again.
  impl_->rearm();
  return r < 0 ? r : 0;
}

void BusConnection::processSoon() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->loop.post([weak] {
    if (auto self = weak.lock())
      self->process();
  });
}

struct BusConnectionAccess {
  static sd_bus* bus(BusConnection& c) { return c.impl_->bus; }
};

// The pointer is borrowed, and null while closed. close() ends it, also when process() finds the
// connection lost, so fetch it again rather than keep it across turns of the loop.
sd_bus* sdBus(BusConnection& connection) {
  return BusConnectionAccess::bus(connection);
}

}  // namespace tollan
