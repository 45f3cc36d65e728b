#include "platform/input/RemoteControl.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/Host.h"
#include "platform/input/testing/FakeRemote.h"
#include "testing/files/TestFolder.h"

namespace tollan {
namespace {

// A capability bitmap in the kernel's form with exactly `codes` set.
std::string bitmap(std::initializer_list<unsigned> codes) {
  constexpr unsigned kBits = sizeof(unsigned long) * 8;
  std::vector<unsigned long> words((KEY_MAX + 1) / kBits, 0);
  for (unsigned c : codes)
    words[c / kBits] |= 1ul << (c % kBits);
  while (words.size() > 1 && words.back() == 0)
    words.pop_back();
  std::string text;
  for (size_t i = words.size(); i-- > 0;) {
    char word[32];
    snprintf(word, sizeof word, "%lx", words[i]);
    text += word;
    if (i)
      text += " ";
  }
  return text + "\n";
}

const std::initializer_list<unsigned> kAppleRemoteKeys = {
    KEY_MENU, KEY_PLAYPAUSE, KEY_FORWARD, KEY_BACK, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_ENTER};

TEST(RemoteEventSourceTest, KeyCodesMapToTheRemotesIdentifiers) {
  const std::pair<unsigned, int> cases[] = {
      {KEY_VOLUMEUP, 2},  {KEY_VOLUMEDOWN, 4}, {KEY_MENU, 8},          {KEY_PLAYPAUSE, 16},
      {KEY_NEXTSONG, 32}, {KEY_FORWARD, 32},   {KEY_PREVIOUSSONG, 64}, {KEY_BACK, 64},
      {KEY_ENTER, 0},     {KEY_A, 0},          {BTN_LEFT, 0},
  };
  for (const auto& [code, identifier] : cases)
    EXPECT_EQ(remoteIdentifierForKeyCode(code), identifier) << code;
}

TEST(RemoteEventSourceTest, OnlyARemoteThatIsNoKeyboardIsChosen) {
  struct Case {
    const char* name;
    std::string caps;
    bool remote;
  } cases[] = {
      {"apple remote", bitmap(kAppleRemoteKeys), true},
      {"media keys", bitmap({KEY_MENU, KEY_PLAYPAUSE, KEY_VOLUMEUP, KEY_VOLUMEDOWN}), true},
      {"keyboard", bitmap({KEY_MENU, KEY_PLAYPAUSE, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_A, KEY_Z}),
       false},
      {"no menu", bitmap({KEY_PLAYPAUSE, KEY_VOLUMEUP, KEY_VOLUMEDOWN}), false},
      {"power button", bitmap({KEY_POWER}), false},
      {"empty", "0\n", false},
      {"not hex", "zz 12\n", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keyCapabilitiesLookLikeRemote(c.caps), c.remote) << c.name;

  // In a prepared /sys: the lowest-numbered remote-like device wins, keyboards are passed over.
  tollan::TestFolder testFolder;
  const std::string& folder = testFolder.path();
  auto device = [&](const std::string& event, const std::string& caps) {
    std::string dir = std::string(folder) + "/sys/class/input/" + event + "/device/capabilities";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(dir + "/key") << caps;
  };
  device("event2", bitmap({KEY_MENU, KEY_PLAYPAUSE, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_A, KEY_Z}));
  device("event11", bitmap(kAppleRemoteKeys));
  device("event9", bitmap(kAppleRemoteKeys));
  host::setRoot(folder);
  EXPECT_EQ(findRemoteEventNode(), "/dev/input/event9");
  device("event9", bitmap({KEY_POWER}));
  EXPECT_EQ(findRemoteEventNode(), "/dev/input/event11");
  host::setRoot("");
}

TEST(RemoteEventSourceTest, PressesAndReleasesReachTheReceiverWhileListening) {
  RunLoop loop;
  FakeRemote remote;
  std::vector<std::pair<int, bool>> heard;
  RemoteEventSource source([&](int id, bool down) { heard.emplace_back(id, down); }, loop,
                           remote.finder());
  source.setOpenInExclusiveMode(true);
  EXPECT_FALSE(remote.isOpen());

  ASSERT_TRUE(source.startListening());
  EXPECT_TRUE(remote.isGrabbed());
  remote.press(KEY_MENU);
  remote.repeat(KEY_MENU);
  remote.release(KEY_MENU);
  remote.send(EV_REL, REL_X, 1);
  remote.click(KEY_A);
  // A record split across two writes still counts once.
  input_event e{};
  e.type = EV_KEY;
  e.code = KEY_VOLUMEUP;
  e.value = 1;
  remote.sendBytes(&e, 10);
  loop.runFor(seconds(0.05));
  remote.sendBytes(reinterpret_cast<const char*>(&e) + 10, sizeof e - 10);
  remote.send(EV_SYN, SYN_REPORT, 0);
  loop.runFor(seconds(0.05));
  EXPECT_EQ(heard, (std::vector<std::pair<int, bool>>{{kRemoteButtonMenu, true},
                                                      {kRemoteButtonMenu, false},
                                                      {kRemoteButtonOther, true},
                                                      {kRemoteButtonOther, false},
                                                      {kRemoteButtonVolumeUp, true}}));

  source.stopListening();
  EXPECT_FALSE(remote.isGrabbed());
  EXPECT_FALSE(remote.isOpen());
  heard.clear();
  remote.press(KEY_MENU);  // nobody listens
  loop.runFor(seconds(0.02));
  EXPECT_TRUE(heard.empty());

  // Not exclusive: opened but not grabbed.
  source.setOpenInExclusiveMode(false);
  ASSERT_TRUE(source.startListening());
  EXPECT_TRUE(remote.isOpen());
  EXPECT_FALSE(remote.isGrabbed());
  EXPECT_EQ(remote.opens(), 2);
}

TEST(RemoteEventSourceTest, ReceiverMayStopListeningDuringADelivery) {
  RunLoop loop;
  FakeRemote remote;
  int heard = 0;
  RemoteEventSource* self = nullptr;
  RemoteEventSource source(
      [&](int, bool down) {
        heard += down;
        self->stopListening();
      },
      loop, remote.finder());
  self = &source;
  ASSERT_TRUE(source.startListening());
  remote.press(KEY_MENU);
  remote.press(KEY_PLAYPAUSE);
  loop.runFor(seconds(0.05));
  EXPECT_EQ(heard, 1);
  EXPECT_FALSE(source.isListening());
}

TEST(RemoteEventSourceTest, WithoutARemoteListeningFails) {
  RunLoop loop;
  FakeRemote remote;
  remote.setPresent(false);
  RemoteEventSource source([](int, bool) {}, loop, remote.finder());
  EXPECT_FALSE(source.startListening());
  EXPECT_FALSE(source.isListening());
}

}  // namespace
}  // namespace tollan
