#include "platform/power/SystemPower.h"

#include <fcntl.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>

#include "platform/bus/BusCall.h"
#include "platform/syslog/SystemLog.h"

namespace tollan {
namespace {

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
// logind answers at once; this only bounds a logind that hangs.
constexpr Clock::Duration kCallTimeout = seconds(5);
// A refused idle lock is asked for again, first after a second (the bus refuses calls while it
// holds too many of ours, which passes in a few seconds), then after twice as long each time, up
// to a minute: a machine set to sleep after a few idle minutes still gets the lock in time, and a
// logind that keeps refusing costs one call a minute.
constexpr Clock::Duration kFirstIdleRetryDelay = seconds(1);
constexpr Clock::Duration kMaxIdleRetryDelay = seconds(60);

}  // namespace

struct SystemPower::Impl : std::enable_shared_from_this<SystemPower::Impl> {
  Impl(BusConnection& b, std::string w) : bus(b), who(std::move(w)) {}
  ~Impl() {
    sleepSlot = sd_bus_slot_unref(sleepSlot);
    shutdownSlot = sd_bus_slot_unref(shutdownSlot);
    closeFd(&sleepFd);
    closeFd(&idleFd);
  }

  static void closeFd(int* fd) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }

  // Asks logind for a lock; `done` gets our own copy of its descriptor, or -1.
  void inhibit(BusCall* call,
               const char* what,
               const char* why,
               const char* mode,
               std::function<void(int fd, const std::string& error)> done) {
    std::weak_ptr<Impl> weak = weak_from_this();
    int r = call->start(
        bus, kLogind, kManagerPath, kManager, "Inhibit", kCallTimeout,
        [done](BusMessage reply) {
          int fd = -1;
          if (reply.isError() || sd_bus_message_read(reply.get(), "h", &fd) < 0) {
            done(-1, reply.isError() ? reply.errorText() : "no descriptor");
            return;
          }
          done(fcntl(fd, F_DUPFD_CLOEXEC, 3), "");
        },
        "ssss", what, who.c_str(), why, mode);
    if (r < 0) {
      std::string error = strerror(-r);
      bus.loop().post([weak, done, error] {
        if (weak.lock())
          done(-1, error);
      });
    }
  }

  void takeSleepDelay(std::function<void(bool)> then) {
    std::weak_ptr<Impl> weak = weak_from_this();
    inhibit(&sleepCall, "sleep", "Announces sleep before it happens", "delay",
            [weak, then](int fd, const std::string& error) {
              auto self = weak.lock();
              if (!self) {
                if (fd >= 0)
                  close(fd);
                return;
              }
              closeFd(&self->sleepFd);
              self->sleepFd = fd;
              if (fd < 0)
                systemLogf("No sleep delay lock from logind: %s", error.c_str());
              if (then)
                then(fd >= 0);
            });
  }

  void updateIdleBlock() {
    if (!wantIdleBlock) {
      idleCall.cancel();
      idleRetry.invalidate();
      idleRetryDelay = kFirstIdleRetryDelay;
      closeFd(&idleFd);
      return;
    }
    if (idleFd >= 0 || idleCall.isPending() || idleRetry.isValid())
      return;
    std::weak_ptr<Impl> weak = weak_from_this();
    inhibit(&idleCall, "idle", "Keeps the machine awake while it watches", "block",
            [weak](int fd, const std::string& error) {
              auto self = weak.lock();
              if (!self || !self->wantIdleBlock) {
                if (fd >= 0)
                  close(fd);
                return;
              }
              self->idleFd = fd;
              if (fd >= 0) {
                self->idleRetryDelay = kFirstIdleRetryDelay;
                return;
              }
              // Without the lock the machine may sleep while it should watch: ask again for as
              // long as the lock is wanted.
              const Clock::Duration delay = self->idleRetryDelay;
              systemLogf("No idle lock from logind: %s; asking again in %.0f s", error.c_str(),
                         toSeconds(delay));
              self->idleRetryDelay = std::min(delay * 2, kMaxIdleRetryDelay);
              self->idleRetry.start(delay, [weak] {
                if (auto s = weak.lock())
                  s->updateIdleBlock();
              });
            });
  }

  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0)
      return 0;
    bool sleep = sd_bus_message_is_signal(m, kManager, "PrepareForSleep") > 0;
    std::weak_ptr<Impl> weak = self->weak_from_this();
    // Handlers run outside the library's processing, so they may use the bus freely.
    self->bus.loop().post([weak, sleep, start] {
      if (auto s = weak.lock())
        s->deliver(sleep, start != 0);
    });
    return 0;
  }

  void deliver(bool sleep, bool start) {
    if (!registered || !handler)
      return;
    if (sleep && start) {
      handler(PowerMessage::kSystemWillSleep);
    } else if (sleep) {
      if (sleepFd < 0 && !sleepCall.isPending())
        takeSleepDelay(nullptr);
      handler(PowerMessage::kSystemHasPoweredOn);
    } else if (start) {
      handler(PowerMessage::kSystemWillPowerOff);
    }
  }

  BusConnection& bus;
  std::string who;
  Handler handler;
  bool registered = false;
  sd_bus_slot* sleepSlot = nullptr;
  sd_bus_slot* shutdownSlot = nullptr;
  BusCall sleepCall;
  BusCall idleCall;
  int sleepFd = -1;
  int idleFd = -1;
  bool wantIdleBlock = false;
  Timer idleRetry{bus.loop()};
  Clock::Duration idleRetryDelay = kFirstIdleRetryDelay;
};

SystemPower::SystemPower(BusConnection& bus, std::string who)
    : impl_(std::make_shared<Impl>(bus, std::move(who))) {}

SystemPower::~SystemPower() = default;

void SystemPower::registerForSystemPower(Handler handler, std::function<void(bool)> registered) {
  Impl& impl = *impl_;
  impl.handler = std::move(handler);
  sd_bus* raw = sdBus(impl.bus);
  int r = raw ? 0 : -ENOTCONN;
  // The sender in the rule makes the bus deliver logind's signals only.
  if (r >= 0)
    r = sd_bus_match_signal_async(raw, &impl.sleepSlot, kLogind, kManagerPath, kManager,
                                  "PrepareForSleep", &Impl::onSignal, nullptr, &impl);
  if (r >= 0)
    r = sd_bus_match_signal_async(raw, &impl.shutdownSlot, kLogind, kManagerPath, kManager,
                                  "PrepareForShutdown", &Impl::onSignal, nullptr, &impl);
  if (r < 0) {
    std::weak_ptr<Impl> weak = impl_;
    impl.bus.loop().post([weak, registered] {
      if (weak.lock() && registered)
        registered(false);
    });
    return;
  }
  impl.bus.processSoon();
  std::weak_ptr<Impl> weak = impl_;
  impl.takeSleepDelay([weak, registered](bool ok) {
    auto self = weak.lock();
    if (!self)
      return;
    self->registered = ok;
    if (!ok) {
      self->sleepSlot = sd_bus_slot_unref(self->sleepSlot);
      self->shutdownSlot = sd_bus_slot_unref(self->shutdownSlot);
    }
    if (registered)
      registered(ok);
  });
}

void SystemPower::allowPowerChange() {
  impl_->sleepCall.cancel();
  Impl::closeFd(&impl_->sleepFd);
}

void SystemPower::setIdleSleepAllowed(bool allowed) {
  impl_->wantIdleBlock = !allowed;
  impl_->updateIdleBlock();
}

bool SystemPower::holdsSleepDelay() const {
  return impl_->sleepFd >= 0;
}

bool SystemPower::holdsIdleBlock() const {
  return impl_->idleFd >= 0;
}

}  // namespace tollan
