/*
 * Checks the property-list reader and writer against real files in a test folder. Most tests write
 * with writeAtomically(), read back with readDictionary() and compare the json. Others place
 * hand-made text with put(), so that reading is tested apart from this writer. The failure and
 * replacement tests also list the folder, because a leftover temporary file would not show in the
 * content read back.
 */
#include "platform/plist/Plist.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "platform/syslog/SystemLog.h"
#include "testing/files/TestFolder.h"

namespace tollan::plist {
namespace {

using json = nlohmann::json;

class PlistTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testFolder_.path(); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is a temporary that closes at the end of the statement, so the whole text is in the
  // file before a test reads it.
  void put(const std::string& name, const std::string& text) const {
    std::ofstream(path(name)) << text;
  }
  // Names that begin with a dot, "." and ".." among them, are left out. The rest are sorted
  // because readdir() promises no order and the tests compare whole lists.
  std::vector<std::string> filesInDir() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  tollan::TestFolder testFolder_;

  std::string dir_;
};

// dump() tells 20 from 20.0 and shows every bit of a double, so equal dumps mean the types and
// values came back unchanged.
TEST_F(PlistTest, ValuesSurviveWriteAndRead) {
  // Each entry sits on an edge: both ends of the signed 64-bit range, a whole-number double that
  // must not turn into an integer, floats widened to double, the smallest denormal, characters
  // that XML must escape, and bytes and containers that are empty or hold zeros.
  const json values[] = {
      0,
      -1,
      -30,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      20.0,
      0.1,
      static_cast<double>(0.7f),
      static_cast<double>(0.5f),
      -2.5e-7,
      1e300,
      std::numeric_limits<double>::denorm_min(),
      true,
      false,
      "",
      "plain",
      "<&>\"' and \xc3\xa9\xe2\x82\xac",
      json::array(),
      json::object(),
      json::binary({0x00, 0x01, 0xff, 0x00}),
      json::binary({}),
      json::array({1, "two", 3.5, false, json::array({json::object({{"deep", -7}})})}),
      json::object({{"uid", "0x1a"}, {"enabled", true}, {"motionSensitivity", 0.5}}),
  };
  for (const json& value : values) {
    // The value goes inside an object since readDictionary() gives back nothing but dictionaries.
    // The second key shows that what follows the value is still read correctly. The file name is
    // reused, so from the second round on each write also replaces a file.
    json dict = {{"k", value}, {"other", 1}};
    ASSERT_EQ(writeAtomically(path("v.plist"), dict), 0) << value.dump();
    ReadStatus status;
    json back = readDictionary(path("v.plist"), &status);
    EXPECT_EQ(status, ReadStatus::kOk);
    EXPECT_EQ(back.dump(), dict.dump());
  }
}

TEST_F(PlistTest, ReadsFilesWrittenElsewhere) {
  put("apple.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>serverSensorID</key>
	<integer>-1</integer>
	<key>surveillanceDelay</key>
	<real>20</real>
	<key>shouldPlayUISounds</key>
	<false/>
	<key>blob</key>
	<data>
	AAEC/w==
	</data>
	<key>when</key>
	<date>2011-03-04T05:06:07Z</date>
	<key>videoDevices</key>
	<array>
		<dict>
			<key>uid</key>
			<string>0xfa20000005ac8507</string>
			<key>motionSensitivity</key>
			<real>0.69999998807907104</real>
		</dict>
	</array>
</dict>
</plist>
)");
  json read = readDictionary(path("apple.plist"));
  // The real 20 has no decimal point in the file yet must read as the double 20.0. AAEC/w==
  // decodes to 00 01 02 ff despite the tabs and line breaks around it, and 0.69999998807907104 is
  // the float 0.7 widened to a double.
  json expected = {
      {"serverSensorID", -1},
      {"surveillanceDelay", 20.0},
      {"shouldPlayUISounds", false},
      {"blob", json::binary({0x00, 0x01, 0x02, 0xff})},
      {"videoDevices",
       json::array({{{"uid", "0xfa20000005ac8507"}, {"motionSensitivity", double(0.7f)}}})},
  };
  // json objects keep their keys sorted, so the order of keys in the file does not affect the
  // dump.
  EXPECT_EQ(read.dump(), expected.dump());  // the date is left out
}

TEST_F(PlistTest, FilesWithoutADictionaryReadAsEmpty) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    ReadStatus status;
    const char* warning;  // nullptr: no warning
  };
  const Case cases[] = {
      {"missing.plist", nullptr, ReadStatus::kMissing, nullptr},
      {"empty.plist", "", ReadStatus::kInvalid, "is not a property list"},
      {"garbage.plist", "{\"json\": true}", ReadStatus::kInvalid, "is not a property list"},
      {"array.plist",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>",
       ReadStatus::kNotDictionary, "holds no dictionary"},
      {"string.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>",
       ReadStatus::kNotDictionary, "holds no dictionary"},
  };
  for (const Case& c : cases) {
    if (c.content)
      put(c.name, c.content);
    // A new capture for each case, so the lines compared below come from this read alone.
    SystemLogCapture log;
    // No case expects kOk, so a read that left the status unset would fail the check.
    ReadStatus status = ReadStatus::kOk;
    EXPECT_EQ(readDictionary(path(c.name), &status), json::object()) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    std::vector<std::string> expectedLog;
    if (c.warning)
      expectedLog.push_back(std::string("Warning: ") + path(c.name) + " " + c.warning +
                            "; read as empty");
    // Compares the whole list: a missing file must log nothing, and the other cases exactly one
    // line.
    EXPECT_EQ(log.lines(), expectedLog) << c.name;
  }
  // A folder in the file's place cannot be read as one.
  ASSERT_EQ(mkdir(path("folder.plist").c_str(), 0755), 0);
  ReadStatus status;
  EXPECT_EQ(readDictionary(path("folder.plist"), &status), json::object());
  EXPECT_EQ(status, ReadStatus::kUnreadable);
}

TEST_F(PlistTest, WriteSetsTheModeWhateverTheUmaskAndCreatesFolders) {
  // With this umask a file created as 0644 ends up 0600 (0644 & ~0077), so finding 0644 below
  // proves that the mode was set explicitly. The umask belongs to the whole process; the writes
  // use EXPECT, not ASSERT, so a failure still reaches the line that restores it.
  mode_t old = umask(0077);
  EXPECT_EQ(writeAtomically(path("a/b/public.plist"), {{"k", 1}}, WriteOptions{0644, {}, {}}), 0);
  EXPECT_EQ(writeAtomically(path("private.plist"), {{"k", 1}}, WriteOptions{0600, {}, {}}), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path("a/b/public.plist").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(path("private.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readDictionary(path("a/b/public.plist")), json({{"k", 1}}));
}

TEST_F(PlistTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  ASSERT_EQ(writeAtomically(path("prefs.plist"), {{"k", "old"}}), 0);
  // Null has no property-list form, not even deep inside.
  EXPECT_EQ(writeAtomically(path("prefs.plist"), {{"k", json::array({1, nullptr})}}), EINVAL);
  // 18446744073709551615 is above the largest signed 64-bit integer, 9223372036854775807.
  EXPECT_EQ(writeAtomically(path("prefs.plist"), std::numeric_limits<uint64_t>::max()), EINVAL);
  // A file where the folder should be.
  EXPECT_EQ(writeAtomically(path("prefs.plist/inner.plist"), {{"k", 1}}), ENOTDIR);
  EXPECT_EQ(readDictionary(path("prefs.plist")), json({{"k", "old"}}));
  // Holds for all three failed writes above: anything they had left beside prefs.plist would be
  // listed here.
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"prefs.plist"});
}

TEST_F(PlistTest, ReplacingKeepsReadersOnAWholeFile) {
  // A reader that opened the old file keeps reading the old content after the replacement.
  ASSERT_EQ(writeAtomically(path("prefs.plist"), {{"k", "old"}}), 0);
  // Opened before the replacement but read after it. The rename gives the name to a new file while
  // this stream stays on the old one; rewriting the file in place would make the new text appear
  // here.
  std::ifstream before(path("prefs.plist"));
  ASSERT_EQ(writeAtomically(path("prefs.plist"), {{"k", "new"}}), 0);
  std::stringstream oldText;
  oldText << before.rdbuf();
  EXPECT_EQ(fromText(oldText.str()), json({{"k", "old"}}));
  EXPECT_EQ(readDictionary(path("prefs.plist")), json({{"k", "new"}}));
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"prefs.plist"});
}

}  // namespace
}  // namespace tollan::plist
