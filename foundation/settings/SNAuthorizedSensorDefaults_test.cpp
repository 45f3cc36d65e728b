#include "foundation/settings/SNAuthorizedSensorDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "platform/authorization/Authorization.h"
#include "platform/authorization/testing/FakePkexec.h"
#include "platform/authorization/testing/FakePolkit.h"
#include "platform/plist/Plist.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/files/TestFolder.h"

namespace {

// The action the pane's lock asks for, as the installed policy names it.
constexpr const char* kAdministerAction = "com.kelvane.tollan.administer";

using json = nlohmann::json;
using tollan::TestFolder;

// The pane's store with its files in the test's folder and a stand-in at the helper's place.
class TestStore : public SNSensorDefaultsInFolder<SNAuthorizedSensorDefaults> {
 public:
  TestStore(std::string folder, std::string helper)
      : SNSensorDefaultsInFolder(std::move(folder)), helper_(std::move(helper)) {}
  using SNAuthorizedSensorDefaults::_prefsPath;

 protected:
  std::string _helperToolPath() const override { return helper_; }

 private:
  std::string helper_;
};

class SNAuthorizedSensorDefaultsTest : public tollan::PrivateBusSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    systemBus_.emplace(loop_);
    KVLogSetLevel("*", KVLogLevelTrace);
    helperExits(0);
    store_ = SNSensorDefaults::create<TestStore>(folder_.path(), folder_ / "helper");
    prepared_ = store_->preparedFilePath();
    ::unlink(prepared_.c_str());
  }
  void TearDown() override {
    store_->setAuthorization(nullptr);
    ::unlink(prepared_.c_str());
    store_.reset();
    systemBus_.reset();
  }

  // A stand-in for the helper: records its arguments, the prepared file's mode and owner and a
  // copy of it, and what it saw of TMPDIR, removes the prepared file as the helper does (unless
  // told to keep it), and ends with `status`.
  void helperExits(int status, bool removes = true) {
    std::string script = folder_ / "helper";
    TestFolder::write(script,
                      "#!/bin/sh\n"
                      "echo \"$@\" >>" +
                          (folder_ / "calls") +
                          "\n"
                          "stat -c '%a %u' \"$1\" >" +
                          (folder_ / "mode") +
                          "\n"
                          "cp \"$1\" " +
                          (folder_ / "prepared") +
                          "\n"
                          "echo \"TMPDIR=${TMPDIR-unset}\" >" +
                          (folder_ / "env") + "\n" + (removes ? "rm -f \"$1\"\n" : "") + "exit " +
                          std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
  }

  void authorize() {
    tollan::FakePolkit polkit;
    ASSERT_TRUE(polkit.isRunning());
    authorization_ = tollan::Authorization::obtain(kAdministerAction, nullptr, polkit_);
    ASSERT_TRUE(authorization_);
    store_->setAuthorization(authorization_.get());
  }

  std::string calls() const { return TestFolder::read(folder_ / "calls"); }

  tollan::RunLoop loop_;
  std::optional<tollan::ScopedSystemBus> systemBus_;
  TestFolder folder_;
  std::shared_ptr<TestStore> store_;
  std::shared_ptr<tollan::AuthorizationAuthority> polkit_ =
      tollan::AuthorizationAuthority::polkit(tollan::fakePkexecPath());
  std::shared_ptr<tollan::Authorization> authorization_;
  std::string prepared_;
};

// Counts the calls it is told.
class Counter : public SNSensorDefaultsObserver {
 public:
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults*, const std::string& key) override {
    keys.push_back(key);
  }
  std::vector<std::string> keys;
};

TEST_F(SNAuthorizedSensorDefaultsTest, WithoutAuthorizationNothingIsWritten) {
  auto counter = std::make_shared<Counter>();
  auto observation = store_->addObserver(counter.get());
  tollan::SystemLogCapture log;
  EXPECT_FALSE(store_->setValue("user@example.com", SNUserDefaultsUsernameKey));
  tollan::systemLogFlush();
  EXPECT_TRUE(log.contains("[UD]: No authorization to write to preference file!"));
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(TestFolder::exists(prepared_));
  EXPECT_FALSE(TestFolder::exists(folder_ / "com.kelvane.tollan.plist"));
  // Observers hear the key at once, and again when the reload brings memory back to the file.
  EXPECT_TRUE(loop_.runUntil([&] { return counter->keys.size() >= 2; }, tollan::seconds(10)));
  EXPECT_EQ(counter->keys, std::vector<std::string>(2, SNUserDefaultsUsernameKey));
  EXPECT_TRUE(store_->valueForKey(SNUserDefaultsUsernameKey).is_null());

  // Handing the authorization back leaves the store without one again.
  authorize();
  store_->setAuthorization(nullptr);
  EXPECT_FALSE(store_->setValue("user@example.com", SNUserDefaultsUsernameKey));
  EXPECT_EQ(calls(), "");
}

TEST_F(SNAuthorizedSensorDefaultsTest, TheHelperGetsAPrivateFileOfTheNonDefaultValues) {
  authorize();
  json values = {{SNUserDefaultsTokenKey, "secret"},
                 {SNUserDefaultsServerSensorIDKey, 42},
                 {SNUserDefaultsShouldPlayUISoundsKey, true},  // its default
                 {SNUserDefaultsSurveillanceDelayKey, 20}};    // equal to the default 20.0
  EXPECT_TRUE(store_->setValuesForKeys(values));

  EXPECT_EQ(calls(), prepared_ + " " + store_->_prefsPath() + "\n");
  EXPECT_EQ(TestFolder::read(folder_ / "mode"), "600 " + std::to_string(::geteuid()) + "\n");
  EXPECT_EQ(tollan::plist::readDictionary(folder_ / "prepared"),
            json({{"token", "secret"}, {"serverSensorID", 42}}));
}

TEST_F(SNAuthorizedSensorDefaultsTest, AllDefaultsPrepareAnEmptyDictionary) {
  authorize();
  EXPECT_TRUE(store_->setValue(-1, SNUserDefaultsServerSensorIDKey));
  EXPECT_EQ(tollan::plist::readDictionary(folder_ / "prepared"), json::object());
  EXPECT_NE(TestFolder::read(folder_ / "prepared").find("<dict"), std::string::npos);
}

// A failure of the helper or of pkexec is a failed write.
TEST_F(SNAuthorizedSensorDefaultsTest, ANonZeroExitAnswersNo) {
  authorize();
  for (int status : {1, 3, 126, 127}) {
    helperExits(status, false);
    tollan::SystemLogCapture log;
    EXPECT_FALSE(store_->setValue(7, SNUserDefaultsServerSensorIDKey)) << status;
    tollan::systemLogFlush();
    EXPECT_TRUE(log.contains("Authorization error: " + std::to_string(status))) << status;
    // Refused or not, the settings do not stay behind in /var/tmp.
    EXPECT_FALSE(TestFolder::exists(prepared_)) << status;
  }
}

TEST_F(SNAuthorizedSensorDefaultsTest, ANameHeldByAnotherAnswersNoWithoutStartingTheHelper) {
  authorize();
  TestFolder::write(folder_ / "target", "someone's file");
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link", [&] { ASSERT_EQ(::symlink((folder_ / "target").c_str(), prepared_.c_str()), 0); }},
      {"another user's file",
       [&] {
         TestFolder::write(prepared_, "theirs");
         ASSERT_EQ(::chown(prepared_.c_str(), 65534, 65534), 0);
       }},
      {"a folder", [&] { ASSERT_EQ(::mkdir(prepared_.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    if (::geteuid() != 0 && std::string(c.what) == "another user's file")
      continue;
    ::unlink(prepared_.c_str());
    ::rmdir(prepared_.c_str());
    c.plant();
    EXPECT_FALSE(store_->setValue(7, SNUserDefaultsServerSensorIDKey)) << c.what;
    EXPECT_EQ(calls(), "") << c.what;
    EXPECT_EQ(TestFolder::read(folder_ / "target"), "someone's file") << c.what;
  }
  ::rmdir(prepared_.c_str());
}

TEST_F(SNAuthorizedSensorDefaultsTest, WritesInARowReuseTheName) {
  authorize();
  EXPECT_TRUE(store_->setValue(1, SNUserDefaultsServerSensorIDKey));
  // An old file of our own at the name (a helper that never got to remove it) is replaced.
  TestFolder::write(prepared_, "stale");
  ::chmod(prepared_.c_str(), 0644);
  EXPECT_TRUE(store_->setValue(2, SNUserDefaultsServerSensorIDKey));
  EXPECT_EQ(calls(), prepared_ + " " + store_->_prefsPath() + "\n" + prepared_ + " " +
                         store_->_prefsPath() + "\n");
  EXPECT_EQ(tollan::plist::readDictionary(folder_ / "prepared"), json({{"serverSensorID", 2}}));
  EXPECT_EQ(TestFolder::read(folder_ / "mode"), "600 " + std::to_string(::geteuid()) + "\n");
}

// The environment is never changed, and the helper does not see the pane's TMPDIR at all.
TEST_F(SNAuthorizedSensorDefaultsTest, AMissingTemporaryFolderChangesNothing) {
  authorize();
  ::setenv("TMPDIR", "/nonexistent/tmp", 1);
  EXPECT_TRUE(store_->setValue(5, SNUserDefaultsServerSensorIDKey));
  EXPECT_STREQ(std::getenv("TMPDIR"), "/nonexistent/tmp");
  EXPECT_EQ(TestFolder::read(folder_ / "env"), "TMPDIR=unset\n");
  ::unsetenv("TMPDIR");
}

// The store against the real helper, started through the stand-in for pkexec. The helper works
// below a test root, so a small wrapper hands it the prepared file there and names the settings
// file by its fixed path, as the pane does.
class SNAuthorizedSensorDefaultsHelperTest : public SNAuthorizedSensorDefaultsTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the helper runs as root";
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    systemBus_.emplace(loop_);
    ::mkdir((root_ / "var").c_str(), 0755);
    ::mkdir((root_ / "var/tmp").c_str(), 01777);
    ::mkdir((root_ / "usr").c_str(), 0755);
    ::mkdir((root_ / "usr/local").c_str(), 0755);
    ::mkdir((root_ / "usr/local/tollan").c_str(), 0755);
    std::string wrapper = folder_ / "helper";
    TestFolder::write(wrapper,
                      "#!/bin/sh\n"
                      "name=$(basename \"$1\")\n"
                      "cp -p \"$1\" " +
                          (root_ / "var/tmp/") +
                          "\"$name\" || exit 9\n"
                          "rm -f \"$1\"\n"
                          "TOLLAN_TEST_ROOT=" +
                          root_.path() + " exec " + TOLLAN_PREFERENCES_HELPER +
                          " \"$1\" /usr/local/tollan/com.kelvane.tollan.plist\n");
    ::chmod(wrapper.c_str(), 0755);
    store_ = SNSensorDefaults::create<TestStore>(root_ / "usr/local/tollan", wrapper);
    prepared_ = store_->preparedFilePath();
  }

  json privateFile() const {
    return tollan::plist::readDictionary(root_ /
                                         "usr/local/tollan/com.kelvane.tollan.private.plist");
  }
  json publicFile() const {
    return tollan::plist::readDictionary(root_ / "usr/local/tollan/com.kelvane.tollan.plist");
  }

  TestFolder root_;
};

TEST_F(SNAuthorizedSensorDefaultsHelperTest, AWriteWithoutTheTokenKeepsItSignOutRemovesIt) {
  authorize();
  // The token reaches the file behind the store's back, so the store holds none, as a pane run
  // by a user outside the admin group never does.
  tollan::plist::writeAtomically(root_ / "usr/local/tollan/com.kelvane.tollan.private.plist",
                                 {{"token", "t0k3n"}}, {0600, {}, {}});
  ASSERT_TRUE(store_->valueForKey(SNUserDefaultsTokenKey).is_null());

  EXPECT_TRUE(store_->setValuesForKeys({{SNUserDefaultsUsernameKey, "user@example.com"},
                                        {SNUserDefaultsServerSensorIDKey, 5},
                                        {SNUserDefaultsShouldPlayUISoundsKey, false}}));
  EXPECT_EQ(privateFile(), json({{"token", "t0k3n"}}));
  EXPECT_EQ(publicFile(), json({{"username", "user@example.com"},
                                {"serverSensorID", 5},
                                {"shouldPlayUISounds", false}}));
  EXPECT_FALSE(TestFolder::exists(prepared_));

  // Signing out names the token, and only that removes it.
  store_->setValuesForKeys({{SNUserDefaultsUsernameKey, nullptr},
                            {SNUserDefaultsTokenKey, nullptr},
                            {SNUserDefaultsServerSensorIDKey, nullptr}});
  EXPECT_EQ(privateFile(), json::object());
  EXPECT_EQ(publicFile(), json({{"shouldPlayUISounds", false}}));
}

}  // namespace
