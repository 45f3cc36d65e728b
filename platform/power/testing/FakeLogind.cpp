/*
 * Plays systemd-logind on a test's bus: it serves the manager, session and seat objects under
 * logind's own name and paths. Tests change its state with calls such as addSession() and
 * setSessionActive(), and the static handlers answer bus clients from that same state. Sessions,
 * the process-to-session table and each seat's active session are kept in step by
 * setSessionActive(), which also announces changes. Inhibitor locks are pipes: the client gets the
 * write end, and the read end kept here tells whether the client still holds it. Every handler
 * receives the FakeLogind itself as userdata and finds its session or seat from the object path.
 */
#include "platform/power/testing/FakeLogind.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <sstream>

namespace tollan {
namespace {

constexpr char kName[] = "org.freedesktop.login1";
constexpr char kPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
// No slash at the end: the path encoder adds it between the prefix and the id.
constexpr char kSessionPrefix[] = "/org/freedesktop/login1/session";
constexpr char kSeat[] = "org.freedesktop.login1.Seat";
constexpr char kSeatPrefix[] = "/org/freedesktop/login1/seat";

// Accepts a colon-separated list in which every item is a known lock kind. "sleep:idle" passes;
// "sleep:nap" fails, and so does "sleep::idle", whose middle item is empty.
bool validWhat(const std::string& what) {
  static const char* const known[] = {"shutdown",
                                      "sleep",
                                      "idle",
                                      "handle-power-key",
                                      "handle-suspend-key",
                                      "handle-hibernate-key",
                                      "handle-lid-switch"};
  // Without this check an empty list would pass, since the loop below would find no item to
  // reject.
  if (what.empty())
    return false;
  std::stringstream list(what);
  std::string item;
  while (std::getline(list, item, ':')) {
    bool found = false;
    for (const char* k : known)
      found = found || item == k;
    if (!found)
      return false;
  }
  return true;
}

// The id is escaped to fit an object path: session "1" becomes ".../session/_31", while "seat0"
// stays as it is. The library allocates the result, so it is freed here after copying. An encoding
// failure gives an empty string.
std::string encodedPath(const char* prefix, const std::string& id) {
  char* path = nullptr;
  if (sd_bus_path_encode(prefix, id.c_str(), &path) < 0)
    return {};
  std::string out = path;
  free(path);
  return out;
}

std::string decodedId(const char* path, const char* prefix) {
  char* id = nullptr;
  // Zero means that the path is not under the prefix and a negative value is an error; neither
  // sets an id, so both give an empty string.
  if (sd_bus_path_decode(path, prefix, &id) <= 0)
    return {};
  std::string out = id;
  free(id);
  return out;
}

std::string sessionPath(const std::string& id) {
  return encodedPath(kSessionPrefix, id);
}

std::string sessionId(const char* path) {
  return decodedId(path, kSessionPrefix);
}

// An id and its object path, "" and "/" for none, as logind gives a session's seat and a seat's
// active session.
int appendReference(sd_bus_message* reply, const char* prefix, const std::string& id) {
  // The encoded path is a temporary that lives until the end of this full expression, long enough
  // for the call to copy it into the message. Keeping its c_str() in a variable first would leave
  // a dangling pointer.
  return sd_bus_message_append(reply, "(so)", id.c_str(),
                               id.empty() ? "/" : encodedPath(prefix, id).c_str());
}

}  // namespace

FakeLogind::FakeLogind(RunLoop& loop) : loop_(loop), service_(loop) {
  // The tables are static because sd-bus keeps pointers to them for as long as the objects are
  // registered. The offset 0 in the property entries means that getters receive the userdata
  // pointer unchanged.
  static const sd_bus_vtable manager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetSessionByPID", "u", "o", &FakeLogind::_sessionByPID,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetSession", "s", "o", &FakeLogind::_session, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
      SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable session[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Active", "b", &FakeLogind::_sessionProperty, 0,
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_PROPERTY("Remote", "b", &FakeLogind::_sessionProperty, 0,
                      SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Seat", "(so)", &FakeLogind::_sessionProperty, 0,
                      SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("User", "(uo)", &FakeLogind::_sessionProperty, 0,
                      SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("Lock", "", "", &FakeLogind::_lock, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  static const sd_bus_vtable seat[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("ActiveSession", "(so)", &FakeLogind::_seatActiveSession, 0,
                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_VTABLE_END,
  };
  // Sessions and seats come and go during a test, so they are registered as fallbacks: one table
  // serves every path below the prefix, and the find callback says which paths exist. The first
  // failure skips the remaining registrations and is returned.
  service_.serve(kName, [&](sd_bus* raw) {
    int r = sd_bus_add_object_vtable(raw, service_.slot(), kPath, kManager, manager, this);
    if (r >= 0)
      r = sd_bus_add_fallback_vtable(raw, service_.slot(), kSessionPrefix, kSession, session,
                                     &FakeLogind::_sessionFind, this);
    if (r >= 0)
      r = sd_bus_add_fallback_vtable(raw, service_.slot(), kSeatPrefix, kSeat, seat,
                                     &FakeLogind::_seatFind, this);
    return r;
  });
}

FakeLogind::~FakeLogind() {
  // The bus handlers hold this object's address and add to taken_, so the service stops before the
  // descriptors are closed.
  service_.stop();
  for (auto& t : taken_)
    close(t.fd);
}

void FakeLogind::addSession(const std::string& id, pid_t process, bool active) {
  addSession(id, process, active, SessionPlace{});
}

void FakeLogind::addSession(const std::string& id,
                            pid_t process,
                            bool active,
                            const SessionPlace& place) {
  struct stat st {};
  // The owner of the process's /proc folder is the session's user; when there is no such process,
  // the user is 0.
  uid_t user = ::stat(("/proc/" + std::to_string(process)).c_str(), &st) == 0 ? st.st_uid : 0;
  // Stored as inactive first, so that the call below does the seat bookkeeping and the
  // announcements in one place.
  sessions_[id] = Session{false, place, user};
  processes_[process] = id;
  setSessionActive(id, active);
}

// Keeps at most one active session per seat. With "1" active on seat0, activating "2" marks "1"
// inactive, makes "2" the seat's session and announces the seat's change. A session without a seat
// changes just its own flag.
void FakeLogind::setSessionActive(const std::string& id, bool active) {
  Session& session = sessions_[id];
  const std::string& seat = session.place.seat;
  // A copy, because the entry may be overwritten or erased before the comparison below.
  std::string seatWas = seatActive_.count(seat) ? seatActive_[seat] : "";
  if (!seat.empty()) {
    auto current = seatActive_.find(seat);
    if (active) {
      if (current != seatActive_.end() && current->second != id)
        sessions_[current->second].active = false;
      // Deactivating a session that is not the seat's current one leaves the seat alone: the
      // branch below erases the entry only when it names this session.
      seatActive_[seat] = id;
    } else if (current != seatActive_.end() && current->second == id) {
      seatActive_.erase(current);
    }
  }
  // Must come before the announcement: sd-bus reads the property through _sessionProperty() to put
  // its value into the signal.
  session.active = active;
  // Without a running service the state still changes and nothing is sent.
  if (sd_bus* raw = service_.raw()) {
    sd_bus_emit_properties_changed(raw, sessionPath(id).c_str(), kSession, "Active", nullptr);
    std::string seatNow = seatActive_.count(seat) ? seatActive_[seat] : "";
    // Announced only on a real change, so activating the already active session again sends no
    // seat signal.
    if (!seat.empty() && seatNow != seatWas)
      sd_bus_emit_properties_changed(raw, encodedPath(kSeatPrefix, seat).c_str(), kSeat,
                                     "ActiveSession", nullptr);
    service_.bus().processSoon();
  }
}

void FakeLogind::emitPrepareForSleep(bool start) {
  emitPrepareFor("PrepareForSleep", start);
}

void FakeLogind::emitPrepareForShutdown(bool start) {
  emitPrepareFor("PrepareForShutdown", start);
}

void FakeLogind::emitPrepareFor(const char* member, bool start) {
  if (sd_bus* raw = service_.raw()) {
    sd_bus_emit_signal(raw, kPath, kManager, member, "b", start ? 1 : 0);
    service_.bus().processSoon();
  }
}

// When the last copy of the write end is closed, poll() reports POLLHUP on the read end kept here,
// and the lock counts as released. A zero timeout makes this a check without waiting; no event at
// all means that the lock is held.
bool FakeLogind::_isHeld(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0 || !(p.revents & (POLLHUP | POLLERR));
}

// Released locks stay in taken_ until destruction and are filtered out here, at the time of
// asking.
std::vector<FakeLogind::Inhibitor> FakeLogind::heldInhibitors() const {
  std::vector<Inhibitor> out;
  for (const auto& t : taken_) {
    if (_isHeld(t.fd))
      out.push_back(t.inhibitor);
  }
  return out;
}

// Counts a lock once if its list contains the kind as a whole item: "sleep:idle" counts for
// "sleep" and for "idle". The mode must match too.
size_t FakeLogind::heldLocks(const std::string& what, const std::string& mode) const {
  size_t n = 0;
  for (const auto& i : heldInhibitors()) {
    std::stringstream list(i.what);
    std::string item;
    bool has = false;
    while (std::getline(list, item, ':'))
      has = has || item == what;
    n += has && i.mode == mode;
  }
  return n;
}

int FakeLogind::_inhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<FakeLogind*>(userdata);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0)
    return r;
  // Comes before the arguments are checked, so any readable call uses up one planned refusal. The
  // count runs down to zero, after which calls are answered normally; a refused call leaves
  // nothing in taken_.
  if (self->refuseInhibit_ > 0) {
    --self->refuseInhibit_;
    ++self->refusedInhibit_;
    return sd_bus_error_setf(error, "org.freedesktop.DBus.Error.LimitsExceeded",
                             "The maximum number of pending replies per connection has been "
                             "reached");
  }
  std::string modeText = mode;
  // The error call returns a negative code, which sd-bus turns into an error reply to the caller.
  if (!validWhat(what) || (modeText != "block" && modeText != "delay"))
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Invalid inhibitor %s/%s", what,
                             mode);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return -errno;
  r = sd_bus_reply_method_return(m, "h", fds[1]);
  // It must be closed here as well: a write end left open in this process would keep the pipe from
  // hanging up, and the lock would look held for good.
  close(fds[1]);  // the reply carries its own copy
  if (r < 0) {
    close(fds[0]);
    return r;
  }
  // Recorded only once the reply was accepted, so a failed reply leaves no lock and no open
  // descriptor.
  self->taken_.push_back({{what, who, why, modeText}, fds[0]});
  self->service_.bus().processSoon();
  return 1;
}

int FakeLogind::_sessionByPID(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<FakeLogind*>(userdata);
  uint32_t pid = 0;
  int r = sd_bus_message_read(m, "u", &pid);
  if (r < 0)
    return r;
  // The table holds exactly the process ids given to addSession(); a child of such a process is
  // not found.
  auto it = self->processes_.find(static_cast<pid_t>(pid));
  if (it == self->processes_.end())
    return sd_bus_error_setf(error, "org.freedesktop.login1.NoSessionForPID",
                             "PID %u does not belong to any known session", pid);
  return sd_bus_reply_method_return(m, "o", sessionPath(it->second).c_str());
}

int FakeLogind::_session(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<FakeLogind*>(userdata);
  const char* id = nullptr;
  int r = sd_bus_message_read(m, "s", &id);
  if (r < 0)
    return r;
  if (!self->sessions_.count(id))
    return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known",
                             id);
  return sd_bus_reply_method_return(m, "o", sessionPath(id).c_str());
}

int FakeLogind::_lock(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);
  // The path needs no check against the known sessions, because _sessionFind() has already
  // accepted it before sd-bus calls this handler.
  ++self->locks_[sessionId(sd_bus_message_get_path(m))];
  return sd_bus_reply_method_return(m, nullptr);
}

// Tells sd-bus whether a session object exists at the path: 0 makes it answer as for an unknown
// object. What is stored in found becomes the userdata of the handlers, which is why they decode
// the path again.
int FakeLogind::_sessionFind(sd_bus*,
                             const char* path,
                             const char*,
                             void* userdata,
                             void** found,
                             sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);
  std::string id = sessionId(path);
  if (id.empty() || !self->sessions_.count(id))
    return 0;
  *found = self;
  return 1;
}

int FakeLogind::_sessionProperty(sd_bus*,
                                 const char* path,
                                 const char*,
                                 const char* property,
                                 sd_bus_message* reply,
                                 void* userdata,
                                 sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);
  auto it = self->sessions_.find(sessionId(path));
  const bool known = it != self->sessions_.end();
  const std::string name = property;
  // The bool is widened to int when passed as a variable argument, which is the size that the type
  // "b" reads.
  if (name == "Active")
    return sd_bus_message_append(reply, "b", known && it->second.active);
  if (name == "Remote")
    return sd_bus_message_append(reply, "b", known && it->second.place.remote);
  if (name == "Seat")
    return appendReference(reply, kSeatPrefix, known ? it->second.place.seat : "");
  // User is the one property left once the three above are ruled out. For user 1000 the path ends
  // in "user/_1000".
  uid_t user = known ? it->second.user : 0;
  std::string userPath = "/org/freedesktop/login1/user/_" + std::to_string(user);
  return sd_bus_message_append(reply, "(uo)", static_cast<uint32_t>(user), userPath.c_str());
}

int FakeLogind::_seatActiveSession(sd_bus*,
                                   const char* path,
                                   const char*,
                                   const char*,
                                   sd_bus_message* reply,
                                   void* userdata,
                                   sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);
  auto it = self->seatActive_.find(decodedId(path, kSeatPrefix));
  // A seat without an active session answers with an empty id and the path "/".
  return appendReference(reply, kSessionPrefix, it != self->seatActive_.end() ? it->second : "");
}

// Seats have no table of their own: one exists as long as some session is placed on it, active or
// not.
int FakeLogind::_seatFind(sd_bus*,
                          const char* path,
                          const char*,
                          void* userdata,
                          void** found,
                          sd_bus_error*) {
  auto* self = static_cast<FakeLogind*>(userdata);
  std::string id = decodedId(path, kSeatPrefix);
  for (const auto& [sessionId, session] : self->sessions_) {
    // A session without a seat has an empty seat name, which would match the empty id of a path
    // that cannot be decoded, hence the first condition.
    if (!id.empty() && session.place.seat == id) {
      *found = self;
      return 1;
    }
  }
  return 0;
}

}  // namespace tollan
