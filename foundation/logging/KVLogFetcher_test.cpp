/*
 * Tests the record reader, the splitter, the merge and whole collections, the last through real
 * files in a temporary folder. Records are put together by a small encoder, framed and written as
 * buffer files, then collected and compared byte for byte with the expected merge. The fixture
 * holds the folders, the run loop and the captured system log, and its fetch helper drives one
 * collection from call to handler. Buffer files and changes to the locations must be in place
 * before fetch is called. Archives are opened with the unzip command, so their contents are
 * checked by other code than wrote them.
 */
#include "foundation/logging/KVLogFetcher.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogWriter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/loop/ScopedMainLoop.h"

namespace fs = std::filesystem;

namespace {

// A record encoder of the test's own, written from the file format rather than taken from the
// log writer, so that a misreading on either side shows up as a mismatch.
std::string bigEndian(uint64_t value, int width) {
  std::string out;
  // Highest byte first: 300 in width 4 becomes 00 00 01 2c. Bytes of the value above the width are
  // dropped.
  for (int i = width - 1; i >= 0; --i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

std::string part(uint8_t key, uint8_t type, const std::string& value) {
  // The braces pick the initializer-list constructor, giving exactly two bytes even when key or
  // type is 0. With parentheses the first argument would be taken as a repeat count.
  return std::string{char(key), char(type)} + value;
}
std::string textPart(uint8_t key, const std::string& text, uint8_t type = 0) {
  // The count covers the text alone, not itself: "hello" gives key, type, 00 00 00 05 and five
  // letters, 11 bytes in all. A type unknown to the reader has the same layout, so passing another
  // type tests how it is skipped.
  return part(key, type, bigEndian(text.size(), 4) + text);
}
// The reader steps over the two bytes of this type but takes no number from them, so even under a
// time key the value counts as 0.
std::string int16Part(uint8_t key, uint16_t value) {
  return part(key, 2, bigEndian(value, 2));
}
std::string int32Part(uint8_t key, int32_t value) {
  // The cast keeps the 32-bit pattern of a negative value: -1 becomes ff ff ff ff, which the
  // reader turns back into -1.
  return part(key, 3, bigEndian(static_cast<uint32_t>(value), 4));
}
std::string int64Part(uint8_t key, int64_t value) {
  return part(key, 4, bigEndian(static_cast<uint64_t>(value), 8));
}

// A record's bytes after its length field: the part count, then the parts.
std::string body(const std::vector<std::string>& parts, size_t count) {
  // The count is given apart from the parts so that a test can state more or fewer than are
  // present. It is written in two bytes, so only values up to 65535 survive.
  std::string out = bigEndian(count, 2);
  for (const std::string& p : parts)
    out += p;
  return out;
}
std::string body(const std::vector<std::string>& parts) {
  return body(parts, parts.size());
}
std::string framed(const std::string& recordBody) {
  // The length leaves out its own four bytes, so an empty body becomes four zero bytes.
  return bigEndian(recordBody.size(), 4) + recordBody;
}

// A log message as the writer lays it out.
std::string message(int64_t seconds,
                    int64_t microseconds,
                    const std::string& text,
                    int sequence = 1) {
  // The time parts come first, so the reader stops after two parts when both are non-zero. With
  // microseconds of 0 it walks through the rest, where no key is 1, 2 or 3, and the time stays as
  // it was. Key 7 carries the text that tells records apart.
  return body({int64Part(1, seconds), int64Part(3, microseconds), textPart(4, "Main thread"),
               int32Part(0, 0), int32Part(10, sequence), textPart(5, "\"td.controller\""),
               int32Part(6, 4), textPart(11, "SNDaemonController.cpp"), int32Part(12, 42),
               textPart(7, text)});
}
// A client-information record.
std::string clientInformation(int64_t seconds, int64_t microseconds) {
  // Holds no part under key 7, so textOf with that key answers an empty string for such a record.
  return body({int64Part(1, seconds), int64Part(3, microseconds), int32Part(0, 3),
               textPart(21, "1.0.0"), textPart(20, "tolland"), textPart(23, "6.1.0"),
               textPart(22, "Mac OS X"), textPart(24, "Standard PC - 4 * x86_64")});
}

// The value of a record's text part under `key`, read with the test's own walk.
std::string textOf(const std::string& record, uint8_t key) {
  // Reads through at(), which throws on a position past the end, so a malformed record fails the
  // test instead of yielding stray bytes.
  auto be = [&](size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
      v = (v << 8) | static_cast<uint8_t>(record.at(at + i));
    return v;
  };
  size_t at = 2;
  for (uint64_t i = 0, n = be(0, 2); i < n; ++i) {
    const uint8_t k = record.at(at), type = record.at(at + 1);
    at += 2;
    // For counted types the size includes the 4-byte count: "hello" has size 9. That is why the
    // text below starts 4 bytes in and is size - 4 long, and why adding size lands on the next
    // part.
    size_t size = type == 2 ? 2 : type == 3 ? 4 : type == 4 ? 8 : 4 + be(at, 4);
    if (k == key && type == 0)
      return record.substr(at + 4, size - 4);
    at += size;
  }
  // An absent key and an empty text give the same answer.
  return {};
}

// A file that cannot be opened reads as an empty string, so a test that expects empty content must
// check separately that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
void writeFile(const fs::path& path, const std::string& content) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller goes on. Older content is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// What an independent unzip makes of an archive.
std::string runCommand(const std::string& command) {
  // The exit status is not looked at; callers judge by the output, which stays empty when the
  // command cannot be started.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    out.append(chunk, n);
  pclose(pipe);
  return out;
}
std::string unzipListing(const std::string& archive) {
  // Prints one entry name per line, so an archive holding only the merged file lists as exactly
  // that name and a newline.
  return runCommand("unzip -Z1 '" + archive + "'");
}
std::string unzipEntry(const std::string& archive) {
  // Writes the entry's raw bytes to standard output without any headers, which allows a
  // byte-for-byte comparison.
  return runCommand("unzip -p '" + archive + "' tollan_logs.records");
}

mode_t modeOf(const fs::path& path) {
  // Zeroed first, so a path that lstat cannot read gives mode 0 and fails the regular-file check.
  // lstat describes a symbolic link itself, not its target.
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode;
}

KVLogRecordTime at(int64_t seconds, uint32_t microseconds = 0) {
  return {seconds, microseconds};
}

// The flag picks the folder: false reads from the local logs folder, true from the user's. The
// order matters too, as records with equal times come out in the order of their producers.
const std::vector<KVLogProducer> kPaneProducers = {{"tolland", false},
                                                   {"TollanUserAgent", true},
                                                   {"TollanPreferencePane", true}};

class KVLogFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and root_ is set only once
    // the folder exists. If that fails, root_ stays empty and the test body is skipped, but
    // TearDown still runs.
    std::string root = (fs::temp_directory_path() / "KVLogFetcherTest.XXXXXX").string();
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    root_ = root;
    fs::create_directories(root_ / "local");
    fs::create_directories(root_ / "user");
    fs::create_directories(root_ / "tmp");
    locations_.localLogsFolder = (root_ / "local").string();
    locations_.userLogsFolder = (root_ / "user").string();
    locations_.temporaryFolder = (root_ / "tmp").string();
    // Must be in place before fetch, since the handler is delivered to the loop that was the main
    // loop when the collection started.
    mainLoop_.emplace(loop_);
  }
  void TearDown() override {
    // Ended here while loop_ is still alive.
    mainLoop_.reset();
    std::error_code ignored;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(root_, ignored);
  }

  // Runs one collection through the public entry and the main loop; answers the path the handler
  // received, after checking that it ran exactly once and on the main loop's thread.
  std::string fetch(const std::vector<KVLogProducer>& producers) {
    int calls = 0;
    bool onMainThread = false;
    std::string received;
    const std::thread::id mainThread = std::this_thread::get_id();
    KVLogFetcher::fetchLogsFromClients(
        producers,
        [&](const std::string& path) {
          ++calls;
          onMainThread = std::this_thread::get_id() == mainThread;
          received = path;
        },
        locations_);
    // Still zero even if the background work is already done, because the handler waits for the
    // loop, which has not been run since the call.
    EXPECT_EQ(calls, 0) << "the handler must not run before the call returns";
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
    // result. After a timeout the returned path is empty, but the test has already failed.
    EXPECT_TRUE(loop_.runUntil([&] { return calls > 0; }, tollan::seconds(20)));
    // Gives a wrongly queued second call the chance to run, so that the count below would catch
    // it.
    loop_.runPending();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMainThread);
    return received;
  }

  fs::path tmp() const { return root_ / "tmp"; }

  fs::path root_;
  KVLogFetcher::Locations locations_;
  // Declared before mainLoop_, so it is destroyed after it.
  tollan::RunLoop loop_;
  std::optional<tollan::ScopedMainLoop> mainLoop_;
  tollan::SystemLogCapture systemLog_;
};

// ---- the record-time reader

struct TimeCase {
  // The name labels a failing case through SCOPED_TRACE. A time of nullopt means the reader must
  // find no usable seconds.
  const char* name;
  std::string record;
  std::optional<KVLogRecordTime> time;
};

TEST_F(KVLogFetcherTest, ReadsTheTimeOfARecord) {
  // Seconds of 0 count as missing, whether stated, read from a text or never reached. Key 2 is
  // scaled, so 250 gives 250000 microseconds, while key 3 keeps its low 32 bits, so (5 << 32) |
  // 250000 also gives 250000. The raw byte strings carry an explicit length because they contain
  // zeros, at which a plain literal would end.
  const TimeCase cases[] = {
      {"message record", message(1700000000, 123456, "hello"), at(1700000000, 123456)},
      {"client information", clientInformation(1700000001, 5), at(1700000001, 5)},
      {"no key 1", body({int64Part(3, 500), textPart(7, "x")}), std::nullopt},
      {"seconds 0", body({int64Part(1, 0), int64Part(3, 500)}), std::nullopt},
      {"seconds alone", body({int64Part(1, 42), textPart(7, "x")}), at(42)},
      {"32-bit seconds", body({int32Part(1, 42), int32Part(3, 7)}), at(42, 7)},
      {"key 3 of type 4 gives its low 32 bits",
       body({int64Part(1, 42), int64Part(3, (int64_t(5) << 32) | 250000)}), at(42, 250000)},
      {"key 2 gives milliseconds", body({int64Part(1, 42), int32Part(2, 250)}), at(42, 250000)},
      {"type 2 parses as two bytes and counts as 0",
       body({int16Part(2, 7), int64Part(1, 42), int64Part(3, 9)}), at(42, 9)},
      {"unknown type parses as counted bytes",
       body({textPart(9, "opaque", 9), int64Part(1, 42), int64Part(3, 9)}), at(42, 9)},
      {"a text under key 1 counts as 0", body({textPart(1, "1700000000")}), std::nullopt},
      {"walk stops once both are set",
       body({int64Part(1, 42), int64Part(3, 9), int64Part(1, 77), int64Part(3, 1)}), at(42, 9)},
      {"walk goes on while microseconds are 0",
       body({int64Part(1, 42), int64Part(3, 0), int64Part(3, 8)}), at(42, 8)},
      {"part count bounds the walk", body({int64Part(1, 42), int64Part(3, 9)}, 1), at(42)},
      {"part count beyond the parts", body({int64Part(1, 42)}, 9), at(42)},
      {"no parts", body({int64Part(1, 42)}, 0), std::nullopt},
      {"shorter than the part count", std::string(1, '\0'), std::nullopt},
      {"empty", std::string(), std::nullopt},
      // Damage inside a record: a part that claims more than is left ends the walk, keeping
      // what came before it and never reading beyond the record.
      {"text running past the end", body({int64Part(1, 42), part(7, 0, bigEndian(1000, 4) + "ab")}),
       at(42)},
      {"count cut off", body({int64Part(1, 42)}, 2) + std::string("\x07\x00\x00\x00", 4), at(42)},
      {"integer cut off", body({int64Part(1, 42)}, 2) + std::string("\x03\x04\x00\x01", 4), at(42)},
      {"seconds cut off", body({}, 1) + std::string("\x01\x04\x00\x00\x00\x00\x00", 7),
       std::nullopt},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<KVLogRecordTime> time = KVLogFetcher::recordTime(c.record);
    // Fatal, so that c.time is not dereferenced below when only one side holds a time.
    ASSERT_EQ(time.has_value(), c.time.has_value());
    if (time) {
      // The fields are compared one by one because == compares totals: 41 seconds and 1000000
      // microseconds would equal 42 seconds.
      EXPECT_EQ(time->seconds, c.time->seconds);
      EXPECT_EQ(time->microseconds, c.time->microseconds);
    }
  }
}

TEST_F(KVLogFetcherTest, OrdersTimesByTheirValue) {
  // Compared in whole microseconds: 5999999 against 6000000.
  EXPECT_LT(at(5, 999999), at(6, 0));
  // Microseconds past one million still count as a fraction of the seconds.
  EXPECT_GT(at(5, 2000000), at(6, 0));
  // 5 * 1000000 + 2000000 and 7 * 1000000 are both 7000000, so differently stated times can be
  // equal.
  EXPECT_EQ(at(5, 2000000), at(7, 0));
  EXPECT_LT(at(-1, 0), at(1, 0));
  EXPECT_DOUBLE_EQ(at(1700000000, 250000).secondsSince1970(), 1700000000.25);
}

// ---- the splitter

TEST_F(KVLogFetcherTest, SplitsAFileIntoItsDatedRecords) {
  const std::string first = message(100, 1, "first");
  const std::string timeless = body({textPart(7, "no time")});
  const std::string second = message(100, 2, "second");
  // The empty record has length 0 and no time, so the walk moves on 4 bytes and finds the second.
  // Cut to 20 bytes, the last record has its length field and 16 body bytes, fewer than it claims;
  // cut to 3, not even the length can be read. Either way the first record stays.
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> records;
  } cases[] = {
      {"whole records", framed(first) + framed(second), {first, second}},
      {"record without time dropped",
       framed(first) + framed(timeless) + framed(second),
       {first, second}},
      {"empty record dropped", framed(first) + framed("") + framed(second), {first, second}},
      {"cut-off last record", framed(first) + framed(second).substr(0, 20), {first}},
      {"cut in the length field", framed(first) + framed(second).substr(0, 3), {first}},
      {"length past the end", framed(first) + bigEndian(0xffffffff, 4) + second, {first}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KVLogCollectedRecord> records;
    KVLogFetcher::splitRecords(c.file, records);
    // Fatal, so that the index below stays inside both lists.
    ASSERT_EQ(records.size(), c.records.size());
    for (size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(records[i].bytes, c.records[i]);
  }
}

TEST_F(KVLogFetcherTest, MergesInTimeOrderKeepingTheOrderOfEqualTimes) {
  const std::string a = message(200, 0, "a");
  const std::string b = message(100, 5, "b");
  const std::string c = message(200, 0, "c");
  const std::string d = message(150, 0, "d");
  std::vector<KVLogCollectedRecord> records;
  // splitRecords appends, so the second call leaves a and b in front of c and d.
  KVLogFetcher::splitRecords(framed(a) + framed(b), records);
  KVLogFetcher::splitRecords(framed(c) + framed(d), records);
  // b at 100 and d at 150 move forward. a and c share 200 seconds, and a stays first because its
  // file was split first; an unstable sort could swap them.
  EXPECT_EQ(KVLogFetcher::mergeRecords(records), framed(b) + framed(d) + framed(a) + framed(c));
}

// ---- whole collections

TEST_F(KVLogFetcherTest, MergesThreeInterleavedFilesInTimeOrder) {
  // The first second is shared by two files and told apart by microseconds: information at 10,
  // pane 1 at 15, daemon 1 at 20. Two ties follow: daemon 2 with pane 2 across files, and agent 2
  // with agent 3 within one.
  const std::string daemonInfo = clientInformation(1000, 10);
  const std::string d1 = message(1000, 20, "daemon 1");
  const std::string d2 = message(1002, 0, "daemon 2");
  const std::string d3 = message(1005, 0, "daemon 3");
  const std::string a1 = message(1001, 0, "agent 1");
  const std::string a2 = message(1003, 0, "agent 2");
  const std::string a3 = message(1003, 0, "agent 3, same time as agent 2");
  const std::string p1 = message(1000, 15, "pane 1");
  const std::string p2 = message(1002, 0, "pane 2, same time as daemon 2");
  const std::string p3 = message(1004, 0, "pane 3");
  writeFile(root_ / "local" / "tolland.log",
            framed(daemonInfo) + framed(d1) + framed(d2) + framed(d3));
  // The undated record in the middle must vanish without costing the two records behind it.
  writeFile(root_ / "user" / "TollanUserAgent.log",
            framed(a1) + framed(body({textPart(7, "no time")})) + framed(a2) + framed(a3));
  // The last record keeps its length field and 26 body bytes, so it is dropped while the three
  // before it stay.
  writeFile(root_ / "user" / "TollanPreferencePane.log",
            framed(p1) + framed(p2) + framed(p3) + framed(message(1006, 0, "cut")).substr(0, 30));
  // The rotated file is never read.
  writeFile(root_ / "local" / "tolland0.log", framed(message(999, 0, "rotated")));

  std::vector<KVLogProducer> producers = kPaneProducers;
  // One producer whose file does not exist and one without an identifier: neither may fail the
  // collection or add a line to the system log.
  producers.emplace_back("NotRunning", true);
  producers.emplace_back("", false);
  const std::string archive = fetch(producers);

  EXPECT_EQ(archive, (tmp() / "tollan_logs.zip").string());
  const std::string merged = readFile(tmp() / "tollan_logs.records");
  // At 1002 seconds daemon 2 precedes pane 2 because its producer is listed first.
  EXPECT_EQ(merged, framed(daemonInfo) + framed(p1) + framed(d1) + framed(a1) + framed(d2) +
                        framed(p2) + framed(a2) + framed(a3) + framed(p3) + framed(d3));
  EXPECT_EQ(unzipListing(archive), "tollan_logs.records\n");
  EXPECT_EQ(unzipEntry(archive), merged);

  EXPECT_TRUE(systemLog_.contains("Adding " + locations_.localLogsFolder + "/tolland.log"));
  EXPECT_TRUE(systemLog_.contains("Adding " + locations_.userLogsFolder + "/TollanUserAgent.log"));
  EXPECT_TRUE(
      systemLog_.contains("Adding " + locations_.userLogsFolder + "/TollanPreferencePane.log"));
  EXPECT_EQ(systemLog_.count("Adding "), 3u);
}

TEST_F(KVLogFetcherTest, NoFilesGiveAnEmptyMergedFileAndAnArchiveOfIt) {
  // Having nothing to collect is a success: the handler gets a path, not the empty string that
  // stands for failure.
  const std::string archive = fetch(kPaneProducers);
  ASSERT_EQ(archive, (tmp() / "tollan_logs.zip").string());
  EXPECT_TRUE(fs::is_regular_file(tmp() / "tollan_logs.records"));
  EXPECT_EQ(fs::file_size(tmp() / "tollan_logs.records"), 0u);
  EXPECT_EQ(unzipListing(archive), "tollan_logs.records\n");
  EXPECT_EQ(unzipEntry(archive), "");
}

TEST_F(KVLogFetcherTest, ReplacesThisUsersOwnFilesWithoutFollowingThem) {
  const fs::path victim = root_ / "victim";
  writeFile(victim, "not to be touched");
  // The link sits on the archive's name and points outside the temporary folder. Opening it for
  // writing would overwrite the victim, so the link itself has to be replaced.
  fs::create_symlink(victim, tmp() / "tollan_logs.zip");
  writeFile(tmp() / "tollan_logs.records", "an older collection");
  // A wider mode than the result may have: reusing the old file would keep 0644 and fail the mode
  // check below.
  chmod((tmp() / "tollan_logs.records").c_str(), 0644);
  const std::string record = message(1000, 0, "only");
  writeFile(root_ / "user" / "TollanPreferencePane.log", framed(record));

  const std::string archive = fetch(kPaneProducers);

  ASSERT_EQ(archive, (tmp() / "tollan_logs.zip").string());
  EXPECT_EQ(readFile(victim), "not to be touched");
  EXPECT_EQ(readFile(tmp() / "tollan_logs.records"), framed(record));
  for (const char* name : {"tollan_logs.records", "tollan_logs.zip"}) {
    SCOPED_TRACE(name);
    // modeOf does not follow links, so this also fails if the link was left in place.
    EXPECT_TRUE(S_ISREG(modeOf(tmp() / name)));
    EXPECT_EQ(modeOf(tmp() / name) & 07777, 0600u);
  }
  EXPECT_EQ(unzipEntry(archive), framed(record));
}

TEST_F(KVLogFetcherTest, NamesHeldByAnotherUserSendTheBundleToAPrivateFolder) {
  // Only a privileged process can give its files to another user with chown.
  if (geteuid() != 0)
    GTEST_SKIP() << "making another user's files needs root";
  constexpr uid_t kOtherUser = 65534;
  // World-writable with the sticky bit, the usual mode of a shared temporary folder.
  chmod(tmp().c_str(), 01777);
  const std::string record = message(1000, 0, "only");
  writeFile(root_ / "local" / "tolland.log", framed(record));
  // One held name is enough to move both files, so each name is also tried alone.
  struct Case {
    const char* name;
    bool recordsHeld;
    bool archiveHeld;
  } cases[] = {{"both names held", true, true},
               {"archive name held", false, true},
               {"merged file name held", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, or a case meant to hold one name would start with both
    // taken.
    for (const char* name : {"tollan_logs.records", "tollan_logs.zip"})
      fs::remove(tmp() / name);
    std::vector<fs::path> held;
    if (c.recordsHeld)
      held.push_back(tmp() / "tollan_logs.records");
    if (c.archiveHeld)
      held.push_back(tmp() / "tollan_logs.zip");
    for (const fs::path& path : held) {
      writeFile(path, "someone else's");
      ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }

    const fs::path archive = fetch(kPaneProducers);

    ASSERT_FALSE(archive.empty());
    const fs::path folder = archive.parent_path();
    EXPECT_EQ(folder.parent_path(), tmp());
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // name is chosen by mkdtemp.
    EXPECT_EQ(folder.filename().string().rfind("tollan_logs.", 0), 0u) << folder;
    EXPECT_EQ(archive.filename(), "tollan_logs.zip");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The merged file must sit beside the archive even when only the archive's name was held.
    EXPECT_EQ(readFile(folder / "tollan_logs.records"), framed(record));
    EXPECT_EQ(unzipEntry(archive.string()), framed(record));
    for (const fs::path& path : held) {
      // The other user's files must keep both content and owner, even though root could have
      // replaced them.
      EXPECT_EQ(readFile(path), "someone else's");
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kOtherUser);
    }
  }
}

TEST_F(KVLogFetcherTest, AnArchiveThatCannotBeWrittenGivesNoPath) {
  writeFile(root_ / "local" / "tolland.log", framed(message(1000, 0, "only")));
  // This folder is not created, while the buffer file above is readable, so the failure can only
  // come from the output side. fetch still checks that the handler ran once.
  locations_.temporaryFolder = (root_ / "missing").string();
  EXPECT_EQ(fetch(kPaneProducers), "");
}

// The collector and the writer find the user's folder by one rule, the password database: a $HOME
// that points elsewhere moves neither.
TEST_F(KVLogFetcherTest, StandardLocationsAreWhereTheWriterPutsItsFilesWhateverHomeSays) {
  struct passwd* entry = getpwuid(getuid());
  ASSERT_TRUE(entry && entry->pw_dir && entry->pw_dir[0]);
  // Copied at once, because a later getpwuid call may overwrite the entry it points into.
  const std::string home = entry->pw_dir;
  const char* previous = getenv("HOME");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards the pointer
  // only tells whether the variable was set at all.
  const std::string savedHome = previous ? previous : "";
  setenv("HOME", "/home/someone-else", 1);
  // Both answers are taken while HOME is wrong, and HOME is restored before the first expectation,
  // so a failing check cannot leave it changed for later tests.
  const KVLogFetcher::Locations standard = KVLogFetcher::Locations::standard();
  const std::string writerHome = KVLogWriter::realUserHomeFolder();
  if (previous)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");

  EXPECT_EQ(writerHome, home);
  EXPECT_EQ(standard.temporaryFolder, "/var/tmp");
  EXPECT_EQ(standard.localLogsFolder, "/var/log/tollan");
  EXPECT_EQ(standard.userLogsFolder, home + "/.local/state/tollan");
  EXPECT_EQ(standard.logFilePath({"tolland", false}),
            KVLogWriter::defaultBufferFilePath("tolland", 0, writerHome));
  EXPECT_EQ(standard.logFilePath({"TollanPreferencePane", true}),
            KVLogWriter::defaultBufferFilePath("TollanPreferencePane", 1000, writerHome));
  EXPECT_EQ(standard.logFilePath({"", true}), std::nullopt);
}

// Files made by the real log writer: one process switches its buffer file between the three
// producers' paths, so their records interleave in time.
TEST_F(KVLogFetcherTest, MergesFilesMadeByTheLogWriter) {
  // Same order as names and kPaneProducers, so one index picks the matching file and text.
  const std::string paths[] = {locations_.localLogsFolder + "/tolland.log",
                               locations_.userLogsFolder + "/TollanUserAgent.log",
                               locations_.userLogsFolder + "/TollanPreferencePane.log"};
  const char* names[] = {"daemon", "agent", "pane"};
  KVLogSetLevel("*", KVLogLevelTrace);
  KVLogWriter::setBufferFilePath(paths[0]);
  // Reads the path back to find out whether the writer accepted it; without that there are no
  // files to merge.
  if (KVLogWriter::bufferFilePath() != paths[0])
    GTEST_SKIP() << "the log writer does not take a buffer file path yet";

  std::vector<std::string> expected;
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      KVLogWriter::setBufferFilePath(paths[i]);
      KVLogInfo(TDCtl, "%s %d", names[i], round);
      // Flushed before the next round of the loop switches the path, so that the message is in the
      // file it was logged for.
      ASSERT_TRUE(KVLogWriter::flush());
      expected.push_back(std::string(names[i]) + " " + std::to_string(round));
    }
  }

  std::vector<std::string> written;
  for (const std::string& path : paths) {
    std::vector<KVLogCollectedRecord> records;
    // The view passed in points into a temporary string that lives until the end of this
    // statement; the records hold their own copies of the bytes.
    KVLogFetcher::splitRecords(readFile(path), records);
    ASSERT_FALSE(records.empty()) << path;
    for (const KVLogCollectedRecord& record : records)
      written.push_back(record.bytes);
  }

  const std::string archive = fetch(kPaneProducers);
  ASSERT_EQ(archive, (tmp() / "tollan_logs.zip").string());
  std::vector<KVLogCollectedRecord> merged;
  KVLogFetcher::splitRecords(readFile(tmp() / "tollan_logs.records"), merged);
  std::vector<std::string> mergedBytes;
  std::vector<std::string> messages;
  for (size_t i = 0; i < merged.size(); ++i) {
    if (i > 0) {
      // Equal neighbours are allowed, since two records may carry the same microsecond.
      EXPECT_LE(merged[i - 1].time, merged[i].time);
    }
    mergedBytes.push_back(merged[i].bytes);
    // Records without text under key 7 are left out of the messages but still count in the byte
    // comparison.
    if (std::string text = textOf(merged[i].bytes, 7); !text.empty())
      messages.push_back(text);
  }
  // Checks the order: daemon 1, agent 1, pane 1, daemon 2 and so on, as logged.
  EXPECT_EQ(messages, expected);
  // One list was gathered file by file, the other in time order. Sorting both compares them as
  // sets with repeats, so a lost, doubled or altered record shows up.
  std::sort(written.begin(), written.end());
  std::sort(mergedBytes.begin(), mergedBytes.end());
  EXPECT_EQ(mergedBytes, written);
  EXPECT_EQ(unzipEntry(archive), readFile(tmp() / "tollan_logs.records"));
}

}  // namespace
