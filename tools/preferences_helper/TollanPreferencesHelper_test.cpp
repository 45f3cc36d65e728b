// Runs the test copy of TollanPreferencesHelper as root against a prepared root folder, as
// pkexec would for the user kUser.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/bus/Credentials.h"
#include "platform/plist/Plist.h"
#include "platform/process/Process.h"
#include "testing/files/TestFolder.h"

namespace {

using json = nlohmann::json;
using tollan::TestFolder;

// This uid both owns the prepared file and goes to the helper as PKEXEC_UID, so the two agree
// unless a case changes the owner on purpose.
constexpr uid_t kUser = 65534;
// This and kPrepared are spelled as the helper's arguments, without the test root; the tests put
// them through at() before touching the disk themselves.
constexpr const char* kSettings = "/usr/local/tollan/com.kelvane.tollan.plist";
constexpr const char* kPrepared = "/var/tmp/sn_prefs_-1234";

// googletest builds a new fixture for each test, so each starts from its own root folder. Cases
// looped over inside one test share that folder and have to reset what they change.
class TollanPreferencesHelperTest : public ::testing::Test {
 protected:
  // A skip here also skips the test's body. The chmod after the mkdir is needed because mkdir's
  // mode is cut by the umask: with 022, 01777 would come out as 01755.
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "the helper runs as root";
    ::mkdir((root_ / "var").c_str(), 0755);
    ::mkdir((root_ / "var/tmp").c_str(), 01777);
    ::chmod((root_ / "var/tmp").c_str(), 01777);
    // Neither text is a property list, so any rewrite by the helper shows up as a changed text.
    TestFolder::write(at(kSettings), "old public");
    TestFolder::write(at("/usr/local/tollan/com.kelvane.tollan.private.plist"), "old private");
  }

  // Plain joining, so `fixedPath` has to begin with a slash.
  std::string at(const std::string& fixedPath) const { return root_.path() + fixedPath; }

  // The prepared file as the pane writes it: the user's own, mode 0600.
  void prepare(const json& values, const std::string& path = kPrepared) {
    TestFolder::write(at(path), *tollan::plist::toXml(values));
    ::chmod(at(path).c_str(), 0600);
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_EQ(::chown(at(path).c_str(), kUser, kUser), 0);
  }

  // Answers the helper's exit status. With `log`, the error stream is merged into the output and
  // handed back; without it, only standard output is captured, and it must be empty.
  int helper(const std::vector<std::string>& arguments, std::string* log = nullptr) {
    std::vector<std::string> argv = {TOLLAN_PREFERENCES_HELPER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string output;
    // The helper gets the same root that at() prefixes. pkexec itself would set PKEXEC_UID to the
    // uid of the user who called it.
    int status = tollan::process::run(argv, {.environment = {"TOLLAN_TEST_ROOT=" + root_.path(),
                                                             "PKEXEC_UID=" + std::to_string(kUser)},
                                             .output = &output,
                                             .errorsToOutput = log != nullptr});
    if (log)
      *log = output;
    else
      EXPECT_EQ(output, "");  // the pane waits on this stream, which the helper leaves empty
    return status;
  }

  // Compares contents only, not owner or mode.
  void expectUntouched(const std::string& what) {
    EXPECT_EQ(TestFolder::read(at(kSettings)), "old public") << what;
    EXPECT_EQ(TestFolder::read(at("/usr/local/tollan/com.kelvane.tollan.private.plist")),
              "old private")
        << what;
  }

  TestFolder root_;
};

TEST_F(TollanPreferencesHelperTest, RefusedArgumentsTouchNothing) {
  // First come wrong counts, then bad targets with a good source, then bad sources with a good
  // target. The spellings with "//" and "/../" lead to the same files as the accepted ones and
  // must be refused all the same.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {kPrepared},
      {kPrepared, kSettings, kSettings},
      {kPrepared, "//usr/local/tollan/com.kelvane.tollan.plist"},
      {kPrepared, "/usr/local/tollan/com.kelvane.tollan.plist/"},
      {kPrepared, "/usr/local/tollan/../tollan/com.kelvane.tollan.plist"},
      {kPrepared, "usr/local/tollan/com.kelvane.tollan.plist"},
      {kPrepared, "/usr/local/tollan/com.kelvane.tollan.private.plist"},
      {"/etc/shadow", kSettings},
      {"var/tmp/sn_prefs_-1234", kSettings},
      {"/var/tmp/../tmp/sn_prefs_-1234", kSettings},
      {"/var/tmp//sn_prefs_-1234", kSettings},
      {"/var/tmp/sn_prefs_", kSettings},
      {"/var/tmp/sn_prefs_12a", kSettings},
      {"/var/tmp/sn_prefs_--1", kSettings},
      {"/var/tmp/sn_prefs_-1234/", kSettings},
  };
  // A valid source lies ready, so a refusal can only come from the arguments. It must also survive
  // each refusal, as a refused run may not remove it.
  prepare({{"username", "new@example.com"}});
  for (const auto& arguments : cases) {
    std::string text;
    for (const auto& a : arguments)
      text += "'" + a + "' ";
    EXPECT_NE(helper(arguments), 0) << text;
    expectUntouched(text);
    EXPECT_TRUE(TestFolder::exists(at(kPrepared))) << text;
  }
}

TEST_F(TollanPreferencesHelperTest, RefusedSourcesTouchNothing) {
  // The arguments are right in each case; only what lies at kPrepared differs. Opening a fifo for
  // reading normally blocks until a writer comes, so that case would also show a helper that waits
  // on it.
  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"missing", [] {}},
      {"a link to the user's own file",
       [&] {
         // The link's target is a file the helper would accept, so the link itself is the reason
         // to refuse.
         prepare({{"username", "x"}}, "/var/tmp/elsewhere");
         ASSERT_EQ(::symlink(at("/var/tmp/elsewhere").c_str(), at(kPrepared).c_str()), 0);
       }},
      {"another user's file",
       [&] {
         prepare({{"username", "x"}});
         ASSERT_EQ(::chown(at(kPrepared).c_str(), 0, 0), 0);
       }},
      {"a second name of a file",
       [&] {
         // Owner, mode and contents are right here; what gives the file away is its link count of
         // 2.
         prepare({{"username", "x"}}, "/var/tmp/other");
         ASSERT_EQ(::link(at("/var/tmp/other").c_str(), at(kPrepared).c_str()), 0);
       }},
      {"a folder", [&] { ASSERT_EQ(::mkdir(at(kPrepared).c_str(), 0700), 0); }},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(at(kPrepared).c_str(), 0600), 0); }},
      {"an array",
       [&] {
         prepare(json::array({"token", "x"}));
       }},
      {"no property list",
       [&] {
         prepare({});
         TestFolder::write(at(kPrepared), "token=x");
       }},
      {"an unknown key",
       [&] {
         // "username" is accepted elsewhere, so the unknown key alone makes the helper refuse the
         // whole file instead of dropping that key.
         prepare({{"username", "x"}, {"shell", "/bin/sh"}});
       }},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    // Empties the whole folder, since symlink, link, mkdir and mkfifo fail on a name that is still
    // there from the case before.
    std::filesystem::remove_all(at("/var/tmp"), ignored);
    ::mkdir(at("/var/tmp").c_str(), 01777);
    c.plant();
    EXPECT_NE(helper({kPrepared, kSettings}), 0) << c.what;
    expectUntouched(c.what);
  }
}

TEST_F(TollanPreferencesHelperTest, ANormalRunSplitsTheTokenOffAndRemovesTheSource) {
  // Covers each kind of value: text, positive and negative integers, a boolean, a list of
  // dictionaries, and reals. 12.5 and 0.25 are exact in binary, so they can be compared for
  // equality after the trip through text.
  json values = {{"token", "secret-token"},
                 {"username", "user@example.com"},
                 {"serverSensorID", 42},
                 {"serverAlarmSystemID", -7},
                 {"surveillanceDelay", 12.5},
                 {"shouldPlayUISounds", false},
                 {"videoDevices", json::array({{{"uid", "clip:a.mp4"},
                                                {"name", "A"},
                                                {"enabled", true},
                                                {"motionSensitivity", 0.25}}})}};
  prepare(values);
  ASSERT_EQ(helper({kPrepared, kSettings}), 0);

  json publicValues = values;
  publicValues.erase("token");
  EXPECT_EQ(tollan::plist::readDictionary(at(kSettings)), publicValues);
  // Searches the raw text, so the token is found under whatever key it might have slipped in.
  EXPECT_EQ(TestFolder::read(at(kSettings)).find("secret-token"), std::string::npos);
  std::string privatePath = at("/usr/local/tollan/com.kelvane.tollan.private.plist");
  EXPECT_EQ(tollan::plist::readDictionary(privatePath), json({{"token", "secret-token"}}));
  EXPECT_FALSE(TestFolder::exists(at(kPrepared)));

  struct stat st;
  ASSERT_EQ(::stat(at(kSettings).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(privatePath.c_str(), &st), 0);
  // The expected mode and group depend on the machine: with an admin group of gid 27 the file is
  // 0640 and gid 27, without one it is 0600 and gid 0.
  std::optional<gid_t> admin = tollan::adminGroupId();
  EXPECT_EQ(st.st_mode & 07777, admin ? 0640u : 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, admin.value_or(0));
}

// A pane that cannot read the token sends settings without it; only a removal spelled out
// (signing out) takes the stored token away.
TEST_F(TollanPreferencesHelperTest, TheTokenGoesOnlyWhenItsRemovalIsNamed) {
  std::string privatePath = at("/usr/local/tollan/com.kelvane.tollan.private.plist");
  // The public file is replaced, not merged: the last case expects it empty although the sign-out
  // before it left "sensorName" there and no removal names that key. "removedKeys" itself is never
  // stored.
  struct Case {
    const char* what;
    json prepared;
    json privateAfter;
    json publicAfter;
  } cases[] = {
      {"a write that does not name the token",
       {{"username", "user@example.com"}, {"shouldPlayUISounds", false}},
       {{"token", "kept"}},
       {{"username", "user@example.com"}, {"shouldPlayUISounds", false}}},
      {"a sign-out",
       {{"sensorName", "Mac"}, {"removedKeys", {"username", "token", "serverSensorID"}}},
       json::object(),
       {{"sensorName", "Mac"}}},
      {"a removal of another key",
       {{"removedKeys", {"username"}}},
       {{"token", "kept"}},
       json::object()},
  };
  for (const Case& c : cases) {
    // The sign-out case empties the private file, so the token is put back before each case.
    ASSERT_EQ(tollan::plist::writeAtomically(privatePath, {{"token", "kept"}}, {0640, 0, 0}), 0);
    prepare(c.prepared);
    EXPECT_EQ(helper({kPrepared, kSettings}), 0) << c.what;
    EXPECT_EQ(tollan::plist::readDictionary(privatePath), c.privateAfter) << c.what;
    EXPECT_EQ(tollan::plist::readDictionary(at(kSettings)), c.publicAfter) << c.what;
  }

  // A bare string, a name that is no setting, and a number in place of a name. The token checked
  // here is the one the last case above left in place.
  for (json removed : {json("token"), json({"noSuchKey"}), json({7})}) {
    prepare({{"removedKeys", removed}});
    std::string log;
    EXPECT_NE(helper({kPrepared, kSettings}, &log), 0) << removed;
    EXPECT_EQ(tollan::plist::readDictionary(privatePath), json({{"token", "kept"}})) << removed;
  }
}

// The private file is written first; when the public one then fails, both stay as they were.
TEST_F(TollanPreferencesHelperTest, AFailingPublicWriteLeavesBothFiles) {
  std::string privatePath = at("/usr/local/tollan/com.kelvane.tollan.private.plist");
  ::unlink(at(kSettings).c_str());
  // The unlink has to come first, as a folder cannot take the name of an existing file. Renaming a
  // file over a folder fails even for root, which file modes would not stop.
  TestFolder::write(at(kSettings) + "/occupied", "x");  // nothing can be renamed over it
  prepare({{"token", "new"}, {"username", "new@example.com"}});

  std::string log;
  EXPECT_NE(helper({kPrepared, kSettings}, &log), 0);
  EXPECT_NE(log.find("(Tollan) Error writing new prefs file: "), std::string::npos) << log;
  // "old private" is no property list, so the file has to come back with its old bytes, not as
  // settings read and written again.
  EXPECT_EQ(TestFolder::read(privatePath), "old private");
  EXPECT_EQ(TestFolder::read(at(kSettings) + "/occupied"), "x");
}

// The old files stay until their replacements are in place: a write that fails loses nothing.
TEST_F(TollanPreferencesHelperTest, AFailingWriteLeavesTheOldFiles) {
  std::string privatePath = at("/usr/local/tollan/com.kelvane.tollan.private.plist");
  ::unlink(privatePath.c_str());
  // The same obstacle as in the test above, now at the private file, which is written first; the
  // public file must then keep its old text.
  TestFolder::write(privatePath + "/occupied", "x");  // nothing can be renamed over it
  prepare({{"token", "new"}, {"username", "new@example.com"}});

  std::string log;
  EXPECT_NE(helper({kPrepared, kSettings}, &log), 0);
  EXPECT_NE(log.find("(Tollan) Error writing new prefs file: "), std::string::npos) << log;
  EXPECT_EQ(TestFolder::read(at(kSettings)), "old public");
  EXPECT_EQ(TestFolder::read(privatePath + "/occupied"), "x");
}

// Needs no root and no fixture: it only reads the policy files as text, so even a change of
// spacing inside the annotation fails it.
TEST(TollanPreferencesHelperPolicyTest, PkexecMayStartItOnlyFromItsInstalledPath) {
  std::string folder = TOLLAN_POLICY_FOLDER;
  std::string policy = TestFolder::read(folder + "/com.kelvane.tollan.preferences-helper.policy");
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">"
                        "/usr/local/tollan/TollanPreferencesHelper</annotate>"),
            std::string::npos);
  std::string lock = TestFolder::read(folder + "/com.kelvane.tollan.policy");
  // The space at the end makes sure the name is complete and followed by another in the list;
  // moving it to the end of the list would fail this check.
  EXPECT_NE(lock.find("com.kelvane.tollan.preferences-helper "), std::string::npos);
}

}  // namespace
