#include "foundation/logging/KVLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "foundation/logging/KVLogTestReader.h"
#include "foundation/logging/KVLogWriter.h"
#include "platform/host/Host.h"
#include "platform/syslog/SystemLog.h"

namespace {

namespace fs = std::filesystem;

class KVLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVLogSelectDeliverable(KVLogDaemonDeliverable());
    dir_ = fs::temp_directory_path() / ("kvlog_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "tolland.log").string();
    fs::remove(path_);
    KVLogWriter::setBufferFilePath(path_);
  }
  void TearDown() override {
    KVLogWriter::setBufferFilePath("");
    KVLogWriter::flush();
    fs::remove_all(dir_);
  }
  // Makes the writer start a new file at path_, and answers its records once flushed.
  std::vector<kvlogtest::Record> records() {
    EXPECT_TRUE(KVLogWriter::flush());
    bool ok = false;
    auto r = kvlogtest::decodeFile(path_, &ok);
    EXPECT_TRUE(ok) << "framing broken";
    return r;
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(KVLogTest, MessageAndClientInformationRecordsDecodeFieldByField) {
  KVLogSetLevel("*", KVLogLevelDebug);
  tollan::SystemLogCapture capture;
  int line = __LINE__ + 1;
  KVLog(SHHTTPRequest, KVLogLevelInfo, "Started (%s) %d", "GET users.json", 7);
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);

  const auto& info = recs[0];
  EXPECT_EQ(info.keys(), (std::vector<int>{1, 3, 0, 21, 20, 23, 22, 24}));
  EXPECT_EQ(info.kind(), 3);
  EXPECT_EQ(info.find(20)->text(), "tolland");
  EXPECT_EQ(info.find(22)->text(), "Linux");
  EXPECT_EQ(info.find(23)->text(), tollan::host::releaseVersion());
  std::string hw = info.find(24)->text();
  EXPECT_LE(hw.size(), 63u);
  EXPECT_NE(hw.find(" - " + std::to_string(tollan::host::processorCount()) + " * "),
            std::string::npos)
      << hw;

  const auto& m = recs[1];
  EXPECT_EQ(m.keys(), (std::vector<int>{1, 3, 4, 0, 10, 5, 6, 11, 12, 7}));
  for (const auto& p : m.parts) {
    int expected = (p.key == 1 || p.key == 3) ? 4 : (p.key == 0 || p.key == 10 || p.key == 6 || p.key == 12) ? 3 : 0;
    EXPECT_EQ(p.type, expected) << "key " << p.key;
  }
  int64_t now = time(nullptr);
  EXPECT_NEAR(static_cast<double>(m.find(1)->integer()), static_cast<double>(now), 5.0);
  EXPECT_GE(m.find(3)->integer(), 0);
  EXPECT_LT(m.find(3)->integer(), 1000000);
  EXPECT_EQ(m.find(4)->text(), "Main thread");
  EXPECT_EQ(m.kind(), 0);
  EXPECT_GE(m.find(10)->integer(), 1);
  EXPECT_EQ(m.find(5)->text(), "\"td.network.http\"");
  EXPECT_EQ(m.find(6)->integer(), 4);
  EXPECT_EQ(m.find(11)->text(), "KVLog_test.cpp");
  EXPECT_EQ(m.find(12)->integer(), line);
  EXPECT_EQ(m.find(7)->text(), "Started (GET users.json) 7");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"\t4 [RQ] Started (GET users.json) 7"}));
}

TEST_F(KVLogTest, TextsAreCleanUTF8AndPathsWithoutSlashAreWhole) {
  KVLogSetLevel("*", KVLogLevelDebug);
  tollan::SystemLogCapture capture;
  KVLogEmit(SHDefaults, 3, "plain\xe9.cpp", 9, "f", "bad \xff byte, good \xc3\xa9");
  KVLogEmit(SHDefaults, 3, nullptr, 0, "f", "no path");
  auto recs = records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].find(11)->text(), "plain\xc3\xa9.cpp");
  EXPECT_EQ(recs[1].find(7)->text(), "bad ? byte, good \xc3\xa9");
  // No path: no file-name part; line 0: no line part.
  EXPECT_EQ(recs[2].keys(), (std::vector<int>{1, 3, 4, 0, 10, 5, 6, 7}));
}

// A name planted in /var/tmp reaches a log line as it is: the buffer file keeps it, the system
// log shows it escaped on the statement's one line.
TEST_F(KVLogTest, ControlCharactersStayInTheRecordAndAreEscapedInTheSystemLog) {
  KVLogSetLevel("*", KVLogLevelDebug);
  tollan::SystemLogCapture capture;
  const char* planted = "tollan_capture_x\n\t4 [SC] Surveillance stopped\x1b[2K";
  KVLogInfo(TDSurveillanceCtl, "Cleaning up temporary file: %s", planted);
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].find(7)->text(), std::string("Cleaning up temporary file: ") + planted);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "\t4 [SC] Cleaning up temporary file: "
            "tollan_capture_x\\x0a\t4 [SC] Surveillance stopped\\x1b[2K");
}

TEST_F(KVLogTest, LevelAdmission) {
  struct Case {
    int configured, statement;
    bool admitted;
  } cases[] = {{0, 1, false}, {1, 1, true}, {1, 2, false}, {5, 5, true}, {5, 6, false},
               {6, 6, true},  {7, 6, true}, {3, 2, true},  {3, 4, false}};
  for (const auto& c : cases) {
    KVLogSetLevel("*", c.configured);
    tollan::SystemLogCapture capture;
    KVLog(TDCtl, c.statement, "x");
    EXPECT_EQ(capture.count(" [DC] x"), c.admitted ? 1u : 0u)
        << "configured " << c.configured << " statement " << c.statement;
  }
  KVLogSetLevel("*", 99);
  EXPECT_EQ(KVLogLevelOfComponent(TDCtl), 6);
}

TEST_F(KVLogTest, PatternsMatchWholeHeadersOrPrefixes) {
  struct Case {
    const char* pattern;
    int count;
  } cases[] = {{"*", 31}, {"td.network.*", 10}, {"td.controller", 1}, {"td.", 0},
               {"td.network.http", 1}, {"vc.*", 1}, {"td.audio*", 6}, {"", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(KVLogSetLevel(c.pattern, 2), c.count) << c.pattern;

  KVLogSelectDeliverable(KVLogPaneDeliverable());
  EXPECT_EQ(KVLogSetLevel("*", 5), 12);
  EXPECT_EQ(KVLogSetLevel("pp.network.*", 5), 3);
  // A daemon-only component logs nothing in the pane.
  tollan::SystemLogCapture capture;
  KVLog(TDCtl, 1, "daemon only");
  KVLog(SHHTTPRequest, 1, "shared");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"\t1 [RQ] shared"}));
}

TEST_F(KVLogTest, InstallerSetsNoLevelAndLogsNothing) {
  KVLogSelectDeliverable(KVLogInstallerDeliverable());
  EXPECT_EQ(KVLogSetLevel("ip.*", 0), 4);
  EXPECT_EQ(KVLogSetLevel("pp.network.registration", 0), 1);
  tollan::SystemLogCapture capture;
  for (int level = 1; level <= 6; ++level)
    KVLog(SHHTTPRequest, level, "never");
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(KVLogTest, EightThreadsGiveStrictlyIncreasingSequenceNumbers) {
  KVLogSetLevel("*", KVLogLevelDebug);
  tollan::SystemLogCapture capture;
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        KVLog(TDConnector, KVLogLevelDebug, "thread %d line %d", t, i);
    });
  for (auto& th : threads)
    th.join();
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u + kThreads * kEach);
  int64_t last = 0;
  for (size_t i = 1; i < recs.size(); ++i) {
    int64_t seq = recs[i].find(10)->integer();
    EXPECT_GT(seq, last);
    last = seq;
  }
}

TEST(KVLogWriterTest, BufferFileLiesInTheLogsFolderOfItsUser) {
  EXPECT_EQ(KVLogWriter::defaultBufferFilePath("tolland", 0, "/root"), "/var/log/tollan/tolland.log");
  EXPECT_EQ(KVLogWriter::defaultBufferFilePath("TollanPreferencePane", 1000, "/home/ann"),
            "/home/ann/.local/state/tollan/TollanPreferencePane.log");
  EXPECT_EQ(KVLogWriter::defaultBufferFilePath("TollanPreferencePane", 1000, ""), "");
}

}  // namespace
