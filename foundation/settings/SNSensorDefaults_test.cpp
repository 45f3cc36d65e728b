#include "foundation/settings/SNSensorDefaults.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/plist/Plist.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/files/TestFolder.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using tollan::BusConnection;
using tollan::seconds;

// A store in the test's folder that counts its writes and shows its paths and keys.
template <class Store>
class TestStore : public SNSensorDefaultsInFolder<Store> {
 public:
  using SNSensorDefaultsInFolder<Store>::SNSensorDefaultsInFolder;
  using Store::_prefsPath;
  using Store::_privatePrefsPath;
  using Store::_supportedKeys;
  int writes = 0;

 protected:
  bool _writePrefsToFile(const json& values) override {
    ++writes;
    return SNSensorDefaultsInFolder<Store>::_writePrefsToFile(values);
  }
};
using SystemStore = TestStore<SNSensorDefaults>;

// Where each store really keeps its files, as the product's own subclasses answer them.
class RealPaths : public SNSensorDefaults {
 public:
  using SNSensorDefaults::_prefsPath;
  using SNSensorDefaults::_privatePrefsPath;
};
class RealUserPaths : public SNSensorUserDefaults {
 public:
  using SNSensorUserDefaults::_prefsPath;
  using SNSensorUserDefaults::_privatePrefsPath;
};

// Records "name:key" for every call it receives.
class Recorder : public SNSensorDefaultsObserver {
 public:
  Recorder(std::vector<std::string>* calls, std::string name)
      : calls_(calls), name_(std::move(name)) {}
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults*, const std::string& key) override {
    calls_->push_back(name_ + ":" + key);
  }

 private:
  std::vector<std::string>* calls_;
  std::string name_;
};

struct HelperResult {
  int status = -1;
  std::string output;
};

// Runs the writer helper to its end, as another process of the system would.
HelperResult runWriter(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {TOLLAN_SETTINGS_TEST_WRITER};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  HelperResult result;
  if (pipe2(out, O_CLOEXEC) != 0)
    return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (err == 0) {
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
      result.output.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(out[0]);
  return result;
}

mode_t modeOf(const std::string& path, uid_t* uid = nullptr, gid_t* gid = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return 0;
  if (uid)
    *uid = st.st_uid;
  if (gid)
    *gid = st.st_gid;
  return st.st_mode & 07777;
}

class SNSensorDefaultsTest : public tollan::PrivateBusSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    systemBus.emplace(loop);
    ASSERT_TRUE(bus().isConnected());
    folder = testFolder_.path();
  }
  void TearDown() override {
    observations.clear();
    store.reset();
    systemBus.reset();
  }

  // The store under test, with its files in `in` (the test's folder by default). The counter of
  // change notifications listens after the store, so once it has counted one, the store has
  // reloaded and told its observers.
  void makeStore(const std::string& in = "") {
    store = SNSensorDefaults::create<SystemStore>(in.empty() ? folder : in);
    bus().removeObserver(counter);
    counter =
        bus().addObserver(SNUserDefaultsValueDidChangeNotification,
                          [this](const tollan::DistributedNotification&) { ++notificationsHeard; });
  }
  void observe(const std::string& name = "o") {
    recorders.push_back(std::make_unique<Recorder>(&calls, name));
    observations.push_back(store->addObserver(recorders.back().get()));
  }
  // Runs the loop until `count` change notifications have come back.
  bool waitForNotifications(int count) {
    return loop.runUntil([&] { return notificationsHeard >= count; }, seconds(10));
  }
  // For checks that something does not happen: a short stretch in which it would.
  void settle() { loop.runFor(seconds(0.05)); }

  json publicFile() const {
    return tollan::plist::readDictionary(folder + "/com.kelvane.tollan.plist");
  }
  json privateFile() const {
    return tollan::plist::readDictionary(folder + "/com.kelvane.tollan.private.plist");
  }

  tollan::RunLoop loop;
  std::optional<tollan::ScopedSystemBus> systemBus;
  BusConnection& bus() { return systemBus->connection(); }
  tollan::TestFolder testFolder_;
  std::string folder;
  std::shared_ptr<SystemStore> store;
  std::vector<std::string> calls;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<tollan::ScopedObservation> observations;
  int notificationsHeard = 0;
  BusConnection::ObserverId counter = 0;
};

TEST_F(SNSensorDefaultsTest, AnswersTheDefaultOfEveryKeyInOrder) {
  struct Case {
    const char* constant;
    const char* key;
    json value;
  };
  const std::vector<Case> cases = {
      {SNUserDefaultsShouldShowOSXLockScreenKey, "shouldShowOSXLockScreen", false},
      {SNUserDefaultsShouldHideLockScreenKey, "shouldHideLockScreen", false},
      {SNUserDefaultsTokenKey, "token", nullptr},
      {SNUserDefaultsUsernameKey, "username", nullptr},
      {SNUserDefaultsNSecondsBetweenImagesKey, "nSecondsPerImage", 6},
      {SNUserDefaultsNMoviesPerEventKey, "nMoviesPerEvent", 1},
      {SNUserDefaultsNSecondsBeforeEventTimeoutKey, "nSecondsBeforeEventTimeout", 600},
      {SNUserDefaultsServerSensorIDKey, "serverSensorID", -1},
      {SNUserDefaultsSurveillanceDelayKey, "surveillanceDelay", 20.0},
      {SNUserDefaultsMaxNSecondsPerMovieKey, "maxNSecondsPerMovie", 15},
      {SNUserDefaultsServerAlarmSystemIDKey, "serverAlarmSystemID", -1},
      {SNUserDefaultsVideoDevicesKey, "videoDevices", json::array()},
      {SNUserDefaultsSensorNameKey, "sensorName", nullptr},
      {SNUserDefaultsAudioDetectionModeKey, "audioDetectionMode", 2},
      {SNUserDefaultsAudioDetectionThresholdKey, "audioDetectionThreshold", -30},
      {SNUserDefaultsAudioDeviceUIDKey, "audioDeviceUID", nullptr},
      {SNUserDefaultsMotionScriptPathKey, "motionScriptPath", nullptr},
      {SNUserDefaultsActivationScriptPathKey, "activationScriptPath", nullptr},
      {SNUserDefaultsDeactivationScriptPathKey, "deactivationScriptPath", nullptr},
      {SNUserDefaultsMotionDetectionFacesOnlyKey, "detectFacesOnly", false},
      {SNUserDefaultsShouldPlayUISoundsKey, "shouldPlayUISounds", true},
      {SNUserDefaultsShouldShowStatusItemKey, "shouldShowStatusItem", true},  // per-user store
  };
  makeStore();
  auto userStore = SNSensorDefaults::create<TestStore<SNSensorUserDefaults>>(folder);
  std::vector<std::string> systemKeys, userKeys;
  for (const Case& c : cases) {
    EXPECT_STREQ(c.constant, c.key);
    bool perUser = c.key == std::string("shouldShowStatusItem");
    (perUser ? userKeys : systemKeys).push_back(c.key);
    json answer = perUser ? userStore->valueForKey(c.key) : store->valueForKey(c.key);
    EXPECT_EQ(answer.dump(), c.value.dump()) << c.key;  // dump() tells 20 from 20.0
  }
  EXPECT_EQ(store->_supportedKeys(), systemKeys);
  EXPECT_EQ(userStore->_supportedKeys(), userKeys);
  EXPECT_EQ(store->valueForKey(SNUserDefaultsSurveillanceDelayKey).get<float>(), 20.0f);
  EXPECT_EQ(store->allValues(), nullptr);  // no file yet
}

TEST_F(SNSensorDefaultsTest, KeepsItsFilesWhereTheSystemLooksForThem) {
  passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  std::string home = me->pw_dir;
  if (home.back() != '/')
    home += '/';
  RealPaths system;
  RealUserPaths user;
  EXPECT_EQ(system._prefsPath(), "/usr/local/tollan/com.kelvane.tollan.plist");
  EXPECT_EQ(system._privatePrefsPath(), "/usr/local/tollan/com.kelvane.tollan.private.plist");
  EXPECT_EQ(user._prefsPath(), home + ".config/tollan/com.kelvane.tollan.plist");
  EXPECT_EQ(user._privatePrefsPath(), "");
}

// A value equal to its key's default (by number, whatever its type) stays out of the file, so the
// reload that follows the store's own notification drops it from memory and tells the observers
// a second time; any other value is told once.
TEST_F(SNSensorDefaultsTest, ValuesEqualToTheirDefaultStayOutOfTheFile) {
  struct Case {
    const char* key;
    json value;
    bool inFile;
  };
  const Case cases[] = {
      {SNUserDefaultsNSecondsBetweenImagesKey, 6, false},
      {SNUserDefaultsNSecondsBetweenImagesKey, 6.0, false},
      {SNUserDefaultsSurveillanceDelayKey, 20, false},
      {SNUserDefaultsShouldShowOSXLockScreenKey, 0, false},
      {SNUserDefaultsShouldPlayUISoundsKey, 1, false},
      {SNUserDefaultsServerSensorIDKey, -1, false},
      {SNUserDefaultsVideoDevicesKey, json::array(), false},
      {SNUserDefaultsSurveillanceDelayKey, 12.5, true},
      {SNUserDefaultsShouldPlayUISoundsKey, false, true},
      {SNUserDefaultsSensorNameKey, "", true},
      {SNUserDefaultsVideoDevicesKey,
       json::array({{{"uid", "0x1a"},
                     {"name", "Camera"},
                     {"enabled", true},
                     {"motionSensitivity", static_cast<double>(0.7f)}}}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    calls.clear();
    notificationsHeard = 0;
    ASSERT_EQ(system(("rm -f '" + folder + "'/*").c_str()), 0);
    makeStore();
    observe();
    json before = store->valueForKey(c.key);
    EXPECT_TRUE(store->setValue(c.value, c.key));
    EXPECT_EQ(calls, std::vector<std::string>{std::string("o:") + c.key});
    EXPECT_TRUE(SNSensorValuesEqual(store->valueForKey(c.key), c.value));
    ASSERT_TRUE(waitForNotifications(1));
    EXPECT_EQ(publicFile().contains(c.key), c.inFile);
    EXPECT_EQ(calls.size(), c.inFile ? 1u : 2u);
    EXPECT_TRUE(SNSensorValuesEqual(store->valueForKey(c.key), c.inFile ? c.value : before));
  }
}

TEST_F(SNSensorDefaultsTest, NullRemovesAKey) {
  makeStore();
  ASSERT_TRUE(store->setValue("abc", SNUserDefaultsUsernameKey));
  ASSERT_TRUE(store->setValue(9, SNUserDefaultsNMoviesPerEventKey));
  EXPECT_EQ(publicFile(), json({{"username", "abc"}, {"nMoviesPerEvent", 9}}));
  observe();
  EXPECT_TRUE(store->setValue(nullptr, SNUserDefaultsNMoviesPerEventKey));
  EXPECT_EQ(store->valueForKey(SNUserDefaultsNMoviesPerEventKey), 1);
  EXPECT_EQ(publicFile(), json({{"username", "abc"}}));
  EXPECT_EQ(store->allValues(), json({{"username", "abc"}}));
  EXPECT_EQ(calls, std::vector<std::string>{"o:nMoviesPerEvent"});
}

TEST_F(SNSensorDefaultsTest, SignOutRemovesThreeKeysWithOneWriteAndOneNotification) {
  makeStore();
  ASSERT_TRUE(store->setValuesForKeys(
      {{"token", "t0k3n"}, {"username", "a@example.com"}, {"serverSensorID", 17}}));
  ASSERT_TRUE(waitForNotifications(1));
  observe();
  int localNotifications = 0;
  auto local = tollan::NotificationCenter::defaultCenter().addObserver(
      SNUserDefaultsValueDidChangeNotification, nullptr,
      [&](const tollan::Notification&) { ++localNotifications; });
  store->writes = 0;
  notificationsHeard = 0;
  EXPECT_TRUE(store->setValuesForKeys(
      {{"token", nullptr}, {"username", nullptr}, {"serverSensorID", nullptr}}));
  ASSERT_TRUE(waitForNotifications(1));
  settle();
  tollan::NotificationCenter::defaultCenter().removeObserver(local);
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(notificationsHeard, 1);
  EXPECT_EQ(localNotifications, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"o:serverSensorID", "o:token", "o:username"}));
  EXPECT_EQ(store->valueForKey("token"), nullptr);
  EXPECT_EQ(store->valueForKey("serverSensorID"), -1);
  EXPECT_EQ(store->allValues(), json::object());
}

TEST_F(SNSensorDefaultsTest, ObserversAreToldInTheOrderAddedAndAsOftenAsAdded) {
  makeStore();
  Recorder a(&calls, "a"), b(&calls, "b");
  auto first = store->addObserver(&a);
  auto second = store->addObserver(&b);
  auto third = store->addObserver(&a);
  auto none = store->addObserver(nullptr);  // ignored
  EXPECT_FALSE(none.isActive());
  store->setValuesForKeys({{"nMoviesPerEvent", 2}, {"maxNSecondsPerMovie", 10}});
  EXPECT_EQ(calls, (std::vector<std::string>{"a:maxNSecondsPerMovie", "a:nMoviesPerEvent",
                                             "b:maxNSecondsPerMovie", "b:nMoviesPerEvent",
                                             "a:maxNSecondsPerMovie", "a:nMoviesPerEvent"}));
}

// The store holds its observers only through their observations: an observer that goes with its
// observation is never called again, whether it goes before a change, during one (by its own hand
// or another observer's), or after the store itself has gone.
class Ender : public SNSensorDefaultsObserver {
 public:
  Ender(std::vector<std::string>* calls, std::string name)
      : calls_(calls), name_(std::move(name)) {}
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults*, const std::string& key) override {
    calls_->push_back(name_ + ":" + key);
    if (onCall)
      onCall();
  }
  std::function<void()> onCall;

 private:
  std::vector<std::string>* calls_;
  std::string name_;
};

TEST_F(SNSensorDefaultsTest, AnEndedObservationIsNeverCalledAgain) {
  makeStore();
  auto gone = std::make_unique<Ender>(&calls, "gone");
  auto goneObservation = store->addObserver(gone.get());
  auto self = std::make_unique<Ender>(&calls, "self");
  auto selfObservation = store->addObserver(self.get());
  auto victim = std::make_unique<Ender>(&calls, "victim");
  auto victimObservation = store->addObserver(victim.get());
  Ender keeper(&calls, "keeper");
  auto keeperObservation = store->addObserver(&keeper);

  // Gone before the change: observer and observation destroyed together, as a member would be.
  goneObservation.reset();
  gone.reset();
  // During the change: "self" ends its own observation after its first key and takes "victim",
  // told after it, down with it.
  self->onCall = [&] {
    selfObservation.reset();
    victimObservation.reset();
    victim.reset();
  };
  store->setValuesForKeys({{"nMoviesPerEvent", 2}, {"maxNSecondsPerMovie", 10}});
  EXPECT_EQ(calls,
            (std::vector<std::string>{"self:maxNSecondsPerMovie", "keeper:maxNSecondsPerMovie",
                                      "keeper:nMoviesPerEvent"}));

  // An observation that outlives its store ends quietly.
  calls.clear();
  store.reset();
  keeperObservation.reset();
  EXPECT_TRUE(calls.empty());
}

TEST_F(SNSensorDefaultsTest, VideoDevicesAnswersANewEmptyListEachTime) {
  makeStore();
  json first = store->valueForKey(SNUserDefaultsVideoDevicesKey);
  ASSERT_TRUE(first.is_array());
  first.push_back({{"uid", "x"}});
  EXPECT_EQ(store->valueForKey(SNUserDefaultsVideoDevicesKey), json::array());
}

TEST_F(SNSensorDefaultsTest, UnsupportedKeysAreRefusedAndNeverReachObservers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  makeStore();
  observe();
  EXPECT_FALSE(store->setValue(1, "bogus"));
  EXPECT_EQ(store->writes, 0);
  settle();
  EXPECT_EQ(notificationsHeard, 0);
  EXPECT_TRUE(calls.empty());

  EXPECT_TRUE(store->setValuesForKeys({{"bogus", 1}, {"sensorName", "Desk"}}));
  EXPECT_EQ(calls, std::vector<std::string>{"o:sensorName"});
  EXPECT_EQ(publicFile(), json({{"sensorName", "Desk"}}));

  json answer = 1;
  EXPECT_DEBUG_DEATH(answer = store->valueForKey("bogus"), "Invalid defaults key bogus");
#ifdef NDEBUG
  EXPECT_EQ(answer, nullptr);
#endif
}

// The store still announces a write that failed; the reload that follows brings memory back to
// what the files hold, and the observers hear the key again.
TEST_F(SNSensorDefaultsTest, FailedWriteIsAnnouncedAndUndoneByTheReload) {
  std::string blocker = folder + "/blocker";
  std::ofstream(blocker) << "a file where the store's folder should be";
  makeStore(blocker);
  observe();
  EXPECT_FALSE(store->setValue("a@example.com", SNUserDefaultsUsernameKey));
  EXPECT_EQ(store->valueForKey(SNUserDefaultsUsernameKey), "a@example.com");
  ASSERT_TRUE(waitForNotifications(1));
  EXPECT_EQ(store->valueForKey(SNUserDefaultsUsernameKey), nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"o:username", "o:username"}));
}

TEST_F(SNSensorDefaultsTest, BrokenFileReadsAsDefaults) {
  std::ofstream(folder + "/com.kelvane.tollan.plist") << "<plist><dict><key>nMoviesPer";
  tollan::SystemLogCapture log;
  makeStore();
  EXPECT_EQ(store->valueForKey(SNUserDefaultsNMoviesPerEventKey), 1);
  EXPECT_TRUE(log.contains("is not a property list"));
  EXPECT_EQ(store->allValues(), json::object());  // there is a file, with nothing usable
}

TEST_F(SNSensorDefaultsTest, WritesOfAnotherProcessReachObserversWithTheChangedKeysOnly) {
  makeStore();
  ASSERT_TRUE(store->setValuesForKeys(
      {{"token", "t0k3n"}, {"username", "a@example.com"}, {"serverSensorID", 5}}));
  ASSERT_TRUE(waitForNotifications(1));
  observe();
  notificationsHeard = 0;
  // The other process sets one key anew, one to the value it had, one to its default (which it
  // never had) and removes one.
  HelperResult r = runWriter({folder, "-", "set",
                              R"({"serverSensorID": 42, "username": "a@example.com",
                                  "nSecondsPerImage": 6, "token": null})"});
  ASSERT_EQ(r.status, 0);
  ASSERT_TRUE(waitForNotifications(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"o:token", "o:serverSensorID"}));
  EXPECT_EQ(store->valueForKey(SNUserDefaultsServerSensorIDKey), 42);
  EXPECT_EQ(store->valueForKey(SNUserDefaultsTokenKey), nullptr);
}

TEST_F(SNSensorDefaultsTest, TokenLivesInAFileOnlyRootAndAdminsCanRead) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give the token file to root and the admin group";
  makeStore();
  ASSERT_TRUE(store->setValuesForKeys({{"token", "t0k3n"}, {"username", "a@example.com"}}));
  std::string publicPath = folder + "/com.kelvane.tollan.plist";
  std::string privatePath = folder + "/com.kelvane.tollan.private.plist";
  uid_t owner = 99;
  gid_t fileGroup = 99;
  struct group* admin = getgrnam(TOLLAN_ADMIN_GROUP);
  EXPECT_EQ(modeOf(privatePath, &owner, &fileGroup), admin ? 0640u : 0600u);
  EXPECT_EQ(owner, 0u);
  EXPECT_EQ(fileGroup, admin ? admin->gr_gid : 0u);
  EXPECT_EQ(modeOf(publicPath), 0644u);
  EXPECT_EQ(publicFile(), json({{"username", "a@example.com"}}));
  EXPECT_EQ(privateFile(), json({{"token", "t0k3n"}}));
  EXPECT_EQ(store->allValues(), json({{"token", "t0k3n"}, {"username", "a@example.com"}}));

  // Another user's process sees everything but the token.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::string uid = std::to_string(nobody->pw_uid);
  HelperResult token = runWriter({folder, uid, "get", "token"});
  HelperResult username = runWriter({folder, uid, "get", "username"});
  EXPECT_EQ(token.status, 0);
  EXPECT_EQ(token.output, "null\n");
  EXPECT_EQ(username.output, "\"a@example.com\"\n");

  // They still see that an account is stored, until it is signed out.
  EXPECT_EQ(runWriter({folder, uid, "account", "-"}).output, "true\n");
  EXPECT_TRUE(store->isAccountStored());
  ASSERT_TRUE(store->setValuesForKeys({{"token", nullptr}, {"username", nullptr}}));
  EXPECT_EQ(runWriter({folder, uid, "account", "-"}).output, "false\n");
  EXPECT_FALSE(store->isAccountStored());
  ASSERT_TRUE(store->setValuesForKeys({{"token", "t0k3n"}, {"username", "a@example.com"}}));

  // A token planted in the world-readable file is not taken.
  ASSERT_EQ(tollan::plist::writeAtomically(publicPath, {{"token", "planted"}}), 0);
  ASSERT_EQ(unlink(privatePath.c_str()), 0);
  makeStore();
  EXPECT_EQ(store->valueForKey(SNUserDefaultsTokenKey), nullptr);
}

TEST(SNSensorValuesEqualTest, ComparesNumbersByValueAndCollectionsByElement) {
  struct Case {
    json a, b;
    bool equal;
  };
  const Case cases[] = {
      {false, 0, true},
      {true, 1, true},
      {true, 2, false},
      {20, 20.0, true},
      {20, 20.5, false},
      {-1, -1.0, true},
      {static_cast<double>(0.7f), 0.7, false},          // a float's value is not the decimal's
      {9007199254740993LL, 9007199254740992.0, false},  // exact beyond a double's 53 bits
      {std::numeric_limits<uint64_t>::max(), -1, false},
      {"6", 6, false},
      {"", nullptr, false},
      {json::array({1, true}), json::array({1.0, 1}), true},
      {json::array({1}), json::array({1, 2}), false},
      {{{"enabled", true}, {"motionSensitivity", 0.5}},
       {{"enabled", 1}, {"motionSensitivity", 0.5}},
       true},
      {{{"a", 1}}, {{"b", 1}}, false},
      {json::binary({1, 2}), json::binary({1, 2}), true},
      {json::binary({1, 2}), json::binary({1, 3}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SNSensorValuesEqual(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(SNSensorValuesEqual(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(SNSensorUserDefaultsTest, KeepsItsOneKeyInItsOwnFile) {
  tollan::PrivateBus privateBus;
  ASSERT_TRUE(privateBus.isRunning()) << privateBus.error();
  tollan::RunLoop loop;
  tollan::ScopedSystemBus systemBus(loop);
  tollan::TestFolder testFolder;
  const std::string& folder = testFolder.path();
  {
    auto store = SNSensorDefaults::create<TestStore<SNSensorUserDefaults>>(folder);
    EXPECT_TRUE(store->setValue(false, SNUserDefaultsShouldShowStatusItemKey));
    EXPECT_FALSE(store->setValue("t0k3n", SNUserDefaultsTokenKey));  // not a per-user key
    EXPECT_EQ(tollan::plist::readDictionary(folder + "/com.kelvane.tollan.plist"),
              json({{"shouldShowStatusItem", false}}));
    EXPECT_EQ(modeOf(folder + "/com.kelvane.tollan.private.plist"), 0u);  // no such file
  }
}

}  // namespace
