/*
 * Runs BusConnection against real bus daemons: encoding there and back, observer order and
 * removal, destruction inside a handler, foreign signals, refused input, reconnecting and sender
 * uids. The tests post, then turn the fixture's loop until a Recorder has heard what they wait
 * for, since nothing is delivered during the post itself. Several post a final "Last":
 * notifications arrive in order, so once it is heard the counts for the earlier ones are settled.
 * Tests that change the bus address in the environment put it back for those that follow.
 */
#include "platform/bus/BusConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/bus/BusNative.h"
#include "platform/bus/Credentials.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/PrivateBusTest.h"

// Handed to the spawned poster so that it finds the same bus address as this process.
extern char** environ;

namespace tollan {
namespace {

using json = nlohmann::json;

// Each test makes the connections it needs.
class BusConnectionTest : public PrivateBusSuite {
 protected:
  // The ten seconds are a limit, not a delay: a notification that never comes fails the
  // surrounding check instead of hanging the run.
  bool waitFor(const std::function<bool()>& done) { return loop.runUntil(done, seconds(10)); }

  // Collects every notification a connection hears.
  struct Recorder {
    Recorder(BusConnection& bus, std::string name = "") {
      bus.addObserver(std::move(name),
                      [this](const DistributedNotification& n) { heard.push_back(n); });
    }
    std::vector<DistributedNotification> heard;
  };

  RunLoop loop;
};

TEST_F(BusConnectionTest, UserInfoArrivesUnchangedAtPosterAndPeers) {
  // The cases cover the branches of appendVariant(). The int64 maximum still goes out as the
  // signed type x, while the uint64 maximum does not fit and takes type t.
  const json cases[] = {
      nullptr,  // no user information: an empty dictionary on the wire
      json::object(),
      {{"SNSensorDaemonStatusKey", 3}, {"SNServerSensorStatus", -2147483648LL}},
      {{"text", "h\xc3\xa9llo"}, {"empty", ""}, {"yes", true}, {"no", false}},
      {{"min", std::numeric_limits<int64_t>::min()},
       {"max", std::numeric_limits<int64_t>::max()},
       {"unsigned", std::numeric_limits<uint64_t>::max()}},
      {{"tenth", 0.1}, {"float", static_cast<double>(0.7f)}, {"whole", 20.0}},
      {{"bytes", json::binary({0, 1, 255})}},
      {{"list", json::array({1, "two", json::array({false}), json::object({{"k", 2.5}})})},
       {"dict", {{"inner", {{"deeper", json::array()}}}, {"empty", json::object()}}}},
  };
  BusConnection poster(loop), peer(loop);
  ASSERT_TRUE(poster.isConnected());
  Recorder own(poster), other(peer);
  for (const json& info : cases) {
    // Cleared for each case, so that a size of 1 means this case's notification and heard[0] is
    // the right one.
    own.heard.clear();
    other.heard.clear();
    ASSERT_EQ(poster.postNotification("SNTestNotification", info), 0) << info.dump();
    ASSERT_TRUE(waitFor([&] { return own.heard.size() == 1 && other.heard.size() == 1; }))
        << info.dump();
    json expected = info.is_null() ? json::object() : info;
    for (const auto* r : {&own, &other}) {
      const DistributedNotification& n = r->heard[0];
      EXPECT_EQ(n.name, "SNTestNotification");
      EXPECT_EQ(n.userInfo.dump(), expected.dump());  // dump() tells 20 from 20.0
      EXPECT_EQ(n.sender, poster.uniqueName());
      // The two recorders reach this by different ways: the poster recognises its own unique name
      // and uses geteuid(), while the peer asks the bus daemon.
      EXPECT_EQ(n.senderUid, geteuid());
    }
  }
}

TEST_F(BusConnectionTest, ObserversHearTheirNamesInOrder) {
  BusConnection bus(loop);
  // `a` is registered before `all` and so hears a notification first; when `all` has three, `a`
  // has everything meant for it.
  Recorder a(bus, "A"), all(bus);
  bus.postNotification("A");
  bus.postNotification("B", {{"n", 1}});
  bus.postNotification("A", {{"n", 2}});
  ASSERT_TRUE(waitFor([&] { return all.heard.size() == 3; }));
  auto names = [](const Recorder& r) {
    std::vector<std::string> out;
    for (const auto& n : r.heard)
      out.push_back(n.name + n.userInfo.dump());
    return out;
  };
  EXPECT_EQ(names(all), (std::vector<std::string>{"A{}", "B{\"n\":1}", "A{\"n\":2}"}));
  EXPECT_EQ(names(a), (std::vector<std::string>{"A{}", "A{\"n\":2}"}));
}

TEST_F(BusConnectionTest, AScopedObservationEndsWithItsOwner) {
  auto bus = std::make_unique<BusConnection>(loop);
  Recorder done(*bus, "Last");
  int keptCalls = 0, endedCalls = 0;
  // Declared before `kept` because that handler resets it by reference. It is filled in
  // afterwards, which is early enough as no handler runs until the loop turns.
  ScopedObservation ended;
  ScopedObservation kept = bus->observe("N", [&](const DistributedNotification&) {
    ++keptCalls;
    ended.reset();
  });
  // Registered second, so on the first "N" it is already among the delivery's targets when the
  // `kept` handler ends it. The count of 0 shows that the entry's `active` flag is checked just
  // before each call.
  ended = bus->observe("N", [&](const DistributedNotification&) { ++endedCalls; });
  bus->postNotification("N");
  bus->postNotification("N");
  bus->postNotification("Last");
  ASSERT_TRUE(waitFor([&] { return !done.heard.empty(); }));
  EXPECT_EQ(keptCalls, 2);
  EXPECT_EQ(endedCalls, 0);
  // An observation that outlives its connection ends quietly.
  bus.reset();
  kept.reset();
}

TEST_F(BusConnectionTest, RemovalAndDestructionDuringDeliveryAreSafe) {
  BusConnection poster(loop);
  Recorder done(poster, "Last");
  auto doomed = std::make_unique<BusConnection>(loop);
  int selfCalls = 0, laterCalls = 0, doomedCalls = 0;
  BusConnection::ObserverId self = 0, later = 0;
  // Both ids are captured by reference and assigned before the loop turns. The first "N" removes
  // this observer while it runs and the next one before its turn; the second "N" finds neither,
  // hence 1 and 0 below.
  self = poster.addObserver("N", [&](const DistributedNotification&) {
    ++selfCalls;
    poster.removeObserver(self);
    poster.removeObserver(later);
  });
  later = poster.addObserver("N", [&](const DistributedNotification&) { ++laterCalls; });
  // Destroys the connection from inside its own delivery. The second observer on `doomed` would
  // raise the count to 2 if the delivery went on after that.
  doomed->addObserver("N", [&](const DistributedNotification&) {
    ++doomedCalls;
    doomed.reset();
  });
  doomed->addObserver("N", [&](const DistributedNotification&) { ++doomedCalls; });
  poster.postNotification("N");
  poster.postNotification("N");
  poster.postNotification("Last");
  ASSERT_TRUE(waitFor([&] { return !done.heard.empty(); }));
  // Let the doomed connection's socket deliver whatever it still had.
  loop.runFor(seconds(0.05));
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(laterCalls, 0);
  EXPECT_EQ(doomedCalls, 1);
  EXPECT_EQ(doomed, nullptr);
}

TEST_F(BusConnectionTest, ForeignSignalsAreReadOrDroppedWithAWarning) {
  BusConnection bus(loop);
  Recorder heard(bus);
  sd_bus* raw = sdBus(bus);
  ASSERT_NE(raw, nullptr);
  SystemLogCapture log;
  // No argument at all.
  ASSERT_GE(sd_bus_emit_signal(raw, kNotificationObjectPath, kNotificationInterface, "Bare", ""),
            0);
  // Other types inside the variants.
  ASSERT_GE(sd_bus_emit_signal(raw, kNotificationObjectPath, kNotificationInterface, "Typed",
                               "a{sv}", 6, "i", "i", -5, "u", "u", 7u, "y", "y", 200, "o", "o",
                               "/a/b", "as", "as", 2, "x", "y", "ss", "a{ss}", 1, "k", "v"),
            0);
  // Not a dictionary: dropped.
  ASSERT_GE(
      sd_bus_emit_signal(raw, kNotificationObjectPath, kNotificationInterface, "Odd", "s", "text"),
      0);
  // Another object path is not a notification.
  ASSERT_GE(sd_bus_emit_signal(raw, "/elsewhere", kNotificationInterface, "Elsewhere", ""), 0);
  // Sent on the same connection after the raw signals, so by the time it is heard they have been
  // handled or dropped.
  bus.postNotification("Last");
  bus.processSoon();
  ASSERT_TRUE(waitFor([&] { return !heard.heard.empty() && heard.heard.back().name == "Last"; }));
  // Bare, Typed and Last. Odd is dropped by onSignal(), and Elsewhere does not match the
  // subscribed object path.
  ASSERT_EQ(heard.heard.size(), 3u);
  EXPECT_EQ(heard.heard[0].name, "Bare");
  EXPECT_EQ(heard.heard[0].userInfo, json::object());
  EXPECT_EQ(heard.heard[1].name, "Typed");
  // Json objects keep their keys sorted, so the texts agree whatever order the entries had on the
  // wire.
  EXPECT_EQ(heard.heard[1].userInfo.dump(), json({{"i", -5},
                                                  {"u", 7},
                                                  {"y", 200},
                                                  {"o", "/a/b"},
                                                  {"as", json::array({"x", "y"})},
                                                  {"ss", {{"k", "v"}}}})
                                                .dump());
  EXPECT_TRUE(log.contains("Warning: dropped notification Odd from " + bus.uniqueName() +
                           " with arguments (s)"));
}

TEST_F(BusConnectionTest, RefusesWhatItCannotPost) {
  // The four refusals come from different places: sd-bus rejects the hyphens in the name,
  // postNotification() rejects the array, and appendVariant() rejects the null, directly and then
  // inside a nested array.
  BusConnection bus(loop);
  EXPECT_EQ(bus.postNotification("not-a-member-name"), -EINVAL);
  EXPECT_EQ(bus.postNotification("N", json::array({1})), -EINVAL);
  EXPECT_EQ(bus.postNotification("N", {{"k", nullptr}}), -EINVAL);
  EXPECT_EQ(bus.postNotification("N", {{"k", json::array({1, nullptr})}}), -EINVAL);
}

TEST_F(BusConnectionTest, WithoutABusPostsFailAndSayItOnce) {
  std::string address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tollan/socket", 1);
  {
    SystemLogCapture log;
    BusConnection bus(loop);
    EXPECT_FALSE(bus.isConnected());
    EXPECT_EQ(bus.uniqueName(), "");
    EXPECT_EQ(bus.postNotification("N"), -ENOTCONN);
    EXPECT_EQ(bus.postNotification("N"), -ENOTCONN);
    // The constructor and both posts each tried to open the bus, yet just the first failure is
    // logged.
    EXPECT_EQ(log.count("System bus unavailable"), 1u);
    // Once the bus is there again, the next post reconnects.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // Adding the observer already opens the bus, so the post below finds it connected.
    Recorder heard(bus);
    EXPECT_EQ(bus.postNotification("N"), 0);
    EXPECT_TRUE(waitFor([&] { return heard.heard.size() == 1; }));
    EXPECT_TRUE(log.contains("System bus connected as " + bus.uniqueName()));
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
}

TEST_F(BusConnectionTest, ReconnectsAfterTheBusWentAway) {
  std::string address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  SystemLogCapture log;
  // Has to exist before the connection is made, as the connection takes its address from the
  // environment at that moment.
  auto shortLived = std::make_unique<PrivateBus>();
  ASSERT_TRUE(shortLived->isRunning()) << shortLived->error();
  BusConnection bus(loop);
  ASSERT_TRUE(bus.isConnected());
  shortLived.reset();  // puts the suite's bus back into the environment
  EXPECT_EQ(std::string(getenv("DBUS_SYSTEM_BUS_ADDRESS")), address);
  // Nothing is posted here: the closed socket wakes the loop, and process() then finds the
  // connection lost and closes it.
  ASSERT_TRUE(waitFor([&] { return !bus.isConnected(); }));
  EXPECT_TRUE(log.contains("System bus connection lost"));
  Recorder heard(bus);
  EXPECT_EQ(bus.postNotification("N"), 0);
  EXPECT_TRUE(waitFor([&] { return heard.heard.size() == 1; }));
}

// Another process posts, as this user or (as root) as another; receivers see who it was.
TEST_F(BusConnectionTest, SenderUidIsThePostersUser) {
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    std::string uidArgument;
    uid_t expectedUid;
    bool admin;
  };
  std::vector<Case> cases = {{"-", geteuid(), isRootOrAdmin(geteuid())}};
  // Switching to another user takes root, so without it the case for the current user is the one
  // that runs.
  if (geteuid() == 0)
    cases.push_back({std::to_string(nobody->pw_uid), nobody->pw_uid, false});
  BusConnection bus(loop);
  for (const Case& c : cases) {
    Recorder heard(bus, "SNCrossProcessNotification");
    int toChild[2];
    // Close-on-exec matters for the write end: a child that inherited it would never see its own
    // input end. The copy made on descriptor 0 does stay open across the exec.
    ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    std::vector<std::string> args = {TOLLAN_BUS_TEST_POSTER, c.uidArgument,
                                     "SNCrossProcessNotification", R"({"from":"child"})"};
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must stay unchanged until the spawn.
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // Kept rather than asserted at once, so that the pipe is closed and the child reaped even when
    // nothing arrived. The child stays on the bus until then, because the daemon can give the uid
    // of a connected sender only.
    bool arrived = waitFor([&] { return !heard.heard.empty(); });
    close(toChild[1]);  // lets the child leave the bus
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(arrived) << c.uidArgument;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const DistributedNotification& n = heard.heard[0];
    EXPECT_EQ(n.userInfo, json({{"from", "child"}}));
    // A foreign sender name means the uid came from the bus daemon and not from the shortcut for
    // our own notifications.
    EXPECT_NE(n.sender, bus.uniqueName());
    ASSERT_TRUE(n.senderUid.has_value());
    EXPECT_EQ(*n.senderUid, c.expectedUid);
    EXPECT_EQ(isRootOrAdmin(*n.senderUid), c.admin);
  }
}

}  // namespace
}  // namespace tollan
