/*
 * Drives the log client against real files in a temporary folder and checks what lands on disk
 * record by record. The helpers encode small client-information and message records, and decoded
 * files are reduced to lists of integers, so that each test states the expected file content as
 * one vector. Queueing is asynchronous, so tests use flush as the barrier between enqueueing and
 * decoding; the one that forks waits for its child instead. The fixture gives the tests a fresh
 * folder and captures the system log, where the client reports rotation and a missing file.
 */
#include "foundation/logging/KVLogClient.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/logging/KVLogRecord.h"
#include "foundation/logging/KVLogTestReader.h"
#include "platform/syslog/SystemLog.h"

namespace {

namespace fs = std::filesystem;

std::string infoRecord() {
  kvlog::RecordBuilder b;
  b.int64(kvlog::kKeySeconds, 1);
  b.int32(kvlog::kKeyKind, kvlog::kKindClientInformation);
  return b.take();
}

// The padding sets the record's size, which the tests use as the unit for thresholds and queue
// limits. They count on that size being the same for every sequence number they use.
std::string messageRecord(uint32_t seq, size_t padding = 0) {
  kvlog::RecordBuilder b;
  b.int64(kvlog::kKeySeconds, 2);
  b.int32(kvlog::kKeyKind, kvlog::kKindMessage);
  b.int32(kvlog::kKeySequence, static_cast<int32_t>(seq));
  b.text(kvlog::kKeyMessage, std::string(padding, 'x'));
  return b.take();
}

// A client-information record has no sequence number and is listed as -3, which cannot collide
// with a real sequence number. Any other record must carry field 10, as the result of find is
// dereferenced unchecked.
std::vector<int64_t> kindsAndSequences(const std::vector<kvlogtest::Record>& recs) {
  std::vector<int64_t> out;
  for (const auto& r : recs)
    out.push_back(r.kind() == 3 ? -3 : r.find(10)->integer());
  return out;
}

// The process id in the folder name keeps test processes running at once apart, and SetUp clears
// what an earlier process with the same id left behind.
class KVLogClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kvlogclient_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "tolland.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<KVLogClient> client(uint64_t threshold = 1 << 20, size_t limit = 4 << 20) {
    KVLogClient::Options o;
    o.rotationThreshold = threshold;
    o.queueLimitBytes = limit;
    o.clientInformation = infoRecord;
    return std::make_unique<KVLogClient>(o);
  }
  std::vector<kvlogtest::Record> decode(const std::string& path) {
    bool ok = false;
    auto r = kvlogtest::decodeFile(path, &ok);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the caller still
    // compares whatever was decoded.
    EXPECT_TRUE(ok) << path << ": framing broken";
    return r;
  }
  tollan::SystemLogCapture capture_;
  fs::path dir_;
  std::string path_;
};

TEST_F(KVLogClientTest, RecordsQueuedBeforeTheFileOpensFollowItsClientInformationInOrder) {
  auto c = client();
  c->enqueue(3, messageRecord(3));
  c->enqueue(1, messageRecord(1));
  c->enqueue(2, messageRecord(2));
  // False because the writer went idle with records still queued, not because the time ran out.
  // The writer wakes again every 50 ms, yet the missing file is logged once.
  EXPECT_FALSE(c->flush(500));
  EXPECT_EQ(capture_.count("Log file nonexistent; defaulting to console..."), 1u);
  c->setPath(path_);
  ASSERT_TRUE(c->flush(2000));
  EXPECT_EQ(kindsAndSequences(decode(path_)), (std::vector<int64_t>{-3, 1, 2, 3}));
}

TEST_F(KVLogClientTest, AnExistingFileIsAppendedToWithANewStretch) {
  std::string old = infoRecord() + messageRecord(7);
  std::ofstream(path_, std::ios::binary) << old;
  auto c = client();
  c->setPath(path_);
  c->enqueue(1, messageRecord(1));
  ASSERT_TRUE(c->flush(2000));
  EXPECT_EQ(kindsAndSequences(decode(path_)), (std::vector<int64_t>{-3, 7, -3, 1}));
}

TEST_F(KVLogClientTest, RotationReplacesTheOldFileAndStartsWithClientInformation) {
  std::string rotated = KVLogClient::rotatedPath(path_);
  EXPECT_EQ(rotated, (dir_ / "tolland0.log").string());
  std::ofstream(rotated) << "older rotated file";
  size_t record = messageRecord(1, 100).size();
  // With R for a padded message, the information record and two messages stay below 3R only while
  // the information record is smaller than R. Message 3 then crosses the threshold and message 4
  // opens the next file.
  auto c = client(3 * record);
  c->setPath(path_);
  for (uint32_t i = 1; i <= 4; ++i)
    c->enqueue(i, messageRecord(i, 100));
  ASSERT_TRUE(c->flush(2000));
  // The info record plus three messages carry the count past the threshold.
  EXPECT_EQ(kindsAndSequences(decode(rotated)), (std::vector<int64_t>{-3, 1, 2, 3}));
  EXPECT_EQ(kindsAndSequences(decode(path_)), (std::vector<int64_t>{-3, 4}));
  EXPECT_EQ(capture_.count("Rotating logs"), 1u);
}

TEST_F(KVLogClientTest, AFileAlreadyOverTheThresholdIsRotatedAfterItsFirstRecord) {
  std::ofstream(path_, std::ios::binary) << infoRecord() << messageRecord(9, 300);
  // The size already on disk counts, so the new information record alone triggers the rotation.
  // Message 1 goes back to the queue and follows a second information record into the new file.
  auto c = client(200);
  c->setPath(path_);
  c->enqueue(1, messageRecord(1));
  ASSERT_TRUE(c->flush(2000));
  EXPECT_EQ(kindsAndSequences(decode(KVLogClient::rotatedPath(path_))),
            (std::vector<int64_t>{-3, 9, -3}));
  EXPECT_EQ(kindsAndSequences(decode(path_)), (std::vector<int64_t>{-3, 1}));
}

TEST_F(KVLogClientTest, AFailingRenameKeepsEveryRecordAndTriesAgainAtTheNextThreshold) {
  // A folder with content at the rotated name makes every rename fail.
  const std::string rotated = KVLogClient::rotatedPath(path_);
  fs::create_directories(rotated + "/blocker");
  size_t record = messageRecord(1, 100).size();
  // Attempts fall after messages 3, 6, ... 39, as each failure moves the next one 3R further. That
  // makes 13 "Rotating logs" lines, and the single failure line also matches that text, hence the
  // bound of 14 below.
  auto c = client(3 * record);
  c->setPath(path_);
  for (uint32_t i = 1; i <= 40; ++i)
    c->enqueue(i, messageRecord(i, 100));
  ASSERT_TRUE(c->flush(2000));
  // Nothing is lost: one stretch with every record in order.
  std::vector<int64_t> expected{-3};
  for (int64_t i = 1; i <= 40; ++i)
    expected.push_back(i);
  EXPECT_EQ(kindsAndSequences(decode(path_)), expected);
  EXPECT_EQ(capture_.count("Rotating logs failed"), 1u) << "said once, not at every attempt";
  // Tried again one threshold further on each time, not after every record.
  EXPECT_LE(capture_.count("Rotating logs"), 14u);
  EXPECT_GE(capture_.count("Rotating logs"), 2u);

  // Once the name is free, the next threshold rotates the whole file.
  fs::remove_all(rotated);
  // The last failed attempt, at message 39, put the next one at message 42, so 1 to 42 end up in
  // the rotated file and 43 and 44 in the new one.
  for (uint32_t i = 41; i <= 44; ++i)
    c->enqueue(i, messageRecord(i, 100));
  ASSERT_TRUE(c->flush(2000));
  ASSERT_TRUE(fs::is_regular_file(rotated));
  std::vector<int64_t> all = kindsAndSequences(decode(rotated));
  std::vector<int64_t> live = kindsAndSequences(decode(path_));
  EXPECT_EQ(all.front(), -3);
  EXPECT_EQ(live.front(), -3);
  // Skips the new file's own information record, so the joined list compares as one stretch.
  all.insert(all.end(), live.begin() + 1, live.end());
  expected.insert(expected.end(), {41, 42, 43, 44});
  EXPECT_EQ(all, expected);
  EXPECT_EQ(capture_.count("Rotating logs failed"), 1u);
}

TEST_F(KVLogClientTest, WithoutAFileTheQueueDropsItsOldestRecords) {
  size_t record = messageRecord(1, 1000).size();
  auto c = client(1 << 30, 10 * record);
  for (uint32_t i = 1; i <= 100; ++i)
    c->enqueue(i, messageRecord(i, 1000));
  // Needs no flush: enqueue itself drops the oldest records before it returns. From the 11th
  // record on, each one pushes out another, leaving 91 to 100.
  EXPECT_EQ(c->droppedRecords(), 90u);
  c->setPath(path_);
  ASSERT_TRUE(c->flush(2000));
  auto seqs = kindsAndSequences(decode(path_));
  ASSERT_EQ(seqs.size(), 11u);
  EXPECT_EQ(seqs[1], 91);
  EXPECT_EQ(seqs.back(), 100);
}

TEST_F(KVLogClientTest, AShortWriteNeverBreaksTheFraming) {
  // In a child whose files may not grow past a limit, writes stop part-way through a record.
  size_t record = messageRecord(1, 700).size();
  // The size limit applies to a whole process, so it is set in a child. The client is made after
  // the fork because its writer thread would not exist in the child otherwise.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignored, the signal no longer ends the process, and a write at the limit fails with an error
    // that the client can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {static_cast<rlim_t>(5 * record + 300), static_cast<rlim_t>(5 * record + 300)};
    setrlimit(RLIMIT_FSIZE, &limit);
    {
      auto c = client();
      c->setPath(path_);
      for (uint32_t i = 1; i <= 20; ++i)
        c->enqueue(i, messageRecord(i, 700));
      // The result is not checked, as the 20 records cannot all fit under the limit.
      c->flush(1000);
    }
    // Leaves without running TearDown, which would delete the folder before the parent has read
    // the file. The inner scope has already joined the writer and closed the file.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  auto seqs = kindsAndSequences(decode(path_));
  ASSERT_GE(seqs.size(), 2u);
  EXPECT_EQ(seqs[0], -3);
  // How many records fit is left open; those present must run from 1 without a gap.
  for (size_t i = 1; i < seqs.size(); ++i)
    EXPECT_EQ(seqs[i], static_cast<int64_t>(i));
}

}  // namespace

namespace {

TEST_F(KVLogClientTest, AQuickSecondPathGetsOneClientInformationRecord) {
  std::string first = (dir_ / "first.log").string();
  // Repeated because the outcome depends on timing: the writer may open the first path and queue
  // its information record before it sees the second. If that record were not discarded, the
  // second file would start with two.
  for (int round = 0; round < 20; ++round) {
    fs::remove(path_);
    auto c = client();
    c->setPath(first);
    c->setPath(path_);
    c->enqueue(1, messageRecord(1));
    ASSERT_TRUE(c->flush(2000));
    EXPECT_EQ(kindsAndSequences(decode(path_)), (std::vector<int64_t>{-3, 1})) << round;
  }
}

}  // namespace
