#include "daemon/surveillance/SNAppleRemoteInterface.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/logging/KVLog.h"
#include "platform/input/testing/FakeRemote.h"
#include "platform/syslog/SystemLog.h"
#include "testing/files/TestFolder.h"

namespace tollan {
namespace {

using Names = std::vector<std::string>;

class UnlockCounter : public SNAppleRemoteInterfaceDelegate {
 public:
  void remoteInterfaceDidReceiveUnlockSignal(SNAppleRemoteInterface*) override { ++unlocks; }
  int unlocks = 0;
};

class SNAppleRemoteInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVLogSetLevel("*", KVLogLevelTrace);
    folder = testFolder_.path();
    unlockFile = folder + "/com.kelvane.tollan.unlock.plist";
  }
  void TearDown() override { remote.reset(); }

  // An interface on the fake remote that reads `unlockFile`, owned by us or by `owner`.
  SNAppleRemoteInterface& make(uid_t owner = geteuid()) {
    SNAppleRemoteInterface::Options options;
    options.unlockSequencePath = unlockFile;
    options.unlockSequenceOwner = owner;
    options.finder = device.finder();
    remote = std::make_unique<SNAppleRemoteInterface>(loop, std::move(options));
    remote->setDelegate(&counter);
    return *remote;
  }

  void writeUnlockFile(const std::string& body, mode_t mode) {
    std::ofstream(unlockFile) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<plist version=\"1.0\">"
                              << body << "</plist>\n";
    ASSERT_EQ(chmod(unlockFile.c_str(), mode), 0);
  }

  // Lets the interface read what the fake remote sent, without moving its clock.
  void deliver() { loop.runFor(seconds(0.01)); }

  VirtualClock clock;
  RunLoop loop{clock};
  SystemLogCapture log;
  FakeRemote device;
  UnlockCounter counter;
  std::unique_ptr<SNAppleRemoteInterface> remote;
  tollan::TestFolder testFolder_;
  std::string folder, unlockFile;
};

// The default sequence, as the remote's keys: menu, play, plus, minus.
constexpr unsigned short kMenu = KEY_MENU, kPlay = KEY_PLAYPAUSE, kPlus = KEY_VOLUMEUP,
                         kMinus = KEY_VOLUMEDOWN, kLeft = KEY_PREVIOUSSONG, kOther = KEY_A;

TEST_F(SNAppleRemoteInterfaceTest, ButtonsAreMatchedAgainstTheUnlockSequence) {
  enum Action { kClick, kPress, kRelease, kRepeat };
  struct Event {
    unsigned short key;
    Action action = kClick;
    double pauseBefore = 0.1;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int unlocks;
    Names sequence = {};  // empty: the default
  } cases[] = {
      {"the sequence", {{kMenu}, {kPlay}, {kPlus}, {kMinus}}, 1},
      {"extra presses before it",
       {{kLeft}, {kPlus}, {kMenu}, {kMenu}, {kPlay}, {kPlus}, {kMinus}},
       1},
      {"releases and repeats do not count",
       {{kMenu, kPress},
        {kMenu, kRepeat},
        {kMenu, kRepeat},
        {kMenu, kRelease},
        {kPlay, kPress},
        {kPlay, kRelease},
        {kPlus, kPress},
        {kPlus, kRepeat},
        {kPlus, kRelease},
        {kMinus, kPress}},
       1},
      {"an unknown button breaks a partial match",
       {{kMenu}, {kPlay}, {kOther}, {kPlus}, {kMinus}},
       0},
      {"pauses of 2.0 s keep the sequence",
       {{kMenu}, {kPlay, kClick, 2.0}, {kPlus, kClick, 2.0}, {kMinus, kClick, 2.0}},
       1},
      {"a longer pause starts again from that press",
       {{kMenu}, {kPlay}, {kPlus, kClick, 2.01}, {kMinus}, {kMenu}, {kPlay}, {kPlus}, {kMinus}},
       1},
      {"a longer pause before the last press",
       {{kMenu}, {kPlay}, {kPlus}, {kMinus, kClick, 2.5}},
       0},
      {"the list is empty after a match",
       {{kMenu}, {kMenu}, {kMenu}, {kMenu}, {kMenu}, {kMenu}, {kMenu}},
       1,
       {"menu", "menu", "menu", "menu"}},
      {"every match counts",
       {{kMenu}, {kPlay}, {kPlus}, {kMinus}, {kMenu}, {kPlay}, {kPlus}, {kMinus}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SNAppleRemoteInterface& r = make();
    if (!c.sequence.empty())
      r.setUnlockSequence(c.sequence);
    r.startListening();
    counter.unlocks = 0;
    for (const Event& e : c.events) {
      loop.advance(seconds(e.pauseBefore));
      switch (e.action) {
        case kClick:
          device.click(e.key);
          break;
        case kPress:
          device.press(e.key);
          break;
        case kRelease:
          device.release(e.key);
          break;
        case kRepeat:
          device.repeat(e.key);
          break;
      }
      deliver();
    }
    EXPECT_EQ(counter.unlocks, c.unlocks);
  }
}

TEST_F(SNAppleRemoteInterfaceTest, RemoteIsHeldOnlyWhileListening) {
  SNAppleRemoteInterface& r = make();
  EXPECT_FALSE(device.isOpen());
  r.startListening();
  EXPECT_TRUE(device.isOpen());
  EXPECT_TRUE(device.isGrabbed());
  EXPECT_TRUE(r.isListening());
  device.click(kMenu);
  device.click(kPlay);
  deliver();

  r.stopListening();
  EXPECT_FALSE(device.isGrabbed());
  EXPECT_FALSE(device.isOpen());
  // Starting again begins with an empty list: the two presses before do not count.
  r.startListening();
  EXPECT_TRUE(device.isGrabbed());
  device.click(kPlus);
  device.click(kMinus);
  deliver();
  EXPECT_EQ(counter.unlocks, 0);
  r.stopListening();
  EXPECT_FALSE(device.isGrabbed());
}

TEST_F(SNAppleRemoteInterfaceTest, UnlockSequenceComesFromARootOnlyFile) {
  const std::string valid =
      "<dict><key>unlockSequence</key><array><string>left</string><string>right</string>"
      "<string>left</string><string>plus</string></array></dict>";
  const Names fromFile = {"left", "right", "left", "plus"};
  const Names defaultSequence = {"menu", "play", "plus", "minus"};
  struct Case {
    const char* name;
    const char* body;  // nullptr: no file
    mode_t mode;
    bool otherOwner;
    Names expected;
  } cases[] = {
      {"no file: the default", nullptr, 0, false, defaultSequence},
      {"root-only file", valid.c_str(), 0600, false, fromFile},
      {"readable by others", valid.c_str(), 0644, false, {}},
      {"readable by the group", valid.c_str(), 0640, false, {}},
      {"another owner", valid.c_str(), 0600, true, {}},
      {"three names",
       "<dict><key>unlockSequence</key><array><string>left</string><string>right</string>"
       "<string>left</string></array></dict>",
       0600,
       false,
       {}},
      {"an unknown name",
       "<dict><key>unlockSequence</key><array><string>left</string><string>up</string>"
       "<string>left</string><string>plus</string></array></dict>",
       0600,
       false,
       {}},
      {"no such key", "<dict><key>sequence</key><string>left</string></dict>", 0600, false, {}},
      {"not a property list", "left right left plus", 0600, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(unlockFile.c_str());
    if (c.body) {
      ASSERT_NO_FATAL_FAILURE(writeUnlockFile(c.body, c.mode));
    }
    log.clear();
    SNAppleRemoteInterface& r = make(c.otherOwner ? geteuid() + 1 : geteuid());
    EXPECT_EQ(r.unlockSequence(), c.expected);
    EXPECT_EQ(log.contains("Ignoring " + unlockFile), c.expected.empty());
  }

  // A file reached through a link is not taken either.
  ASSERT_NO_FATAL_FAILURE(writeUnlockFile(valid, 0600));
  std::string link = folder + "/link.plist";
  ASSERT_EQ(symlink(unlockFile.c_str(), link.c_str()), 0);
  unlockFile = link;
  EXPECT_TRUE(make().unlockSequence().empty());

  // Without a sequence, no presses unlock, the default's included.
  SNAppleRemoteInterface& r = *remote;
  r.startListening();
  for (unsigned short key : {kMenu, kPlay, kPlus, kMinus}) {
    device.click(key);
    deliver();
  }
  EXPECT_EQ(counter.unlocks, 0);
}

TEST_F(SNAppleRemoteInterfaceTest, IdentifiersHaveTheRemotesNames) {
  const std::pair<int, const char*> cases[] = {
      {2, "plus"},   {128, "plus"},  {4, "minus"},   {256, "minus"}, {8, "menu"},
      {512, "menu"}, {16, "play"},   {1024, "play"}, {32, "right"},  {2048, "right"},
      {64, "left"},  {4096, "left"}, {0, "unknown"}, {1, "unknown"}, {3, "unknown"},
  };
  for (const auto& [identifier, name] : cases)
    EXPECT_EQ(SNAppleRemoteInterface::_stringRepresentationOfIdentifier(identifier), name)
        << identifier;
}

}  // namespace
}  // namespace tollan
