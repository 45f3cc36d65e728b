// Collects the log buffer files of several processes into one support bundle. The current buffer
// file of each producer is split into its length-framed records, every record is dated by its
// time parts, and all records are merged, earliest first, into one file of the same format,
// "tollan_logs.records", which is then packed alone into "tollan_logs.zip".
//
//   KVLogFetcher::fetchLogsFromClients(
//       {{"tolland", false}, {"TollanUserAgent", true}, {"TollanPreferencePane", true}},
//       [](const std::string& archivePath) { ... });   // later, on the main run loop
//
// The work runs on a background thread; the handler runs once, on the run loop that was the main
// loop when the collection started. Both files are created fresh and private to the calling user
// (mode 0600). When another user's file holds either name in the temporary folder, both go into a
// private folder made there with mkdtemp instead, so the bundle is never a file someone else
// owns or can read. A collection that cannot write its merged file or its archive hands the
// handler an empty path.
//
// The record reading below is exposed for tests and the fuzzer. It trusts nothing in a file: a
// record is only what its length field frames, a part is only read when it lies wholly inside its
// record, and a cut-off tail ends the file without losing the records before it.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logging/KVLogProducer.h"

// When a record was written: whole seconds since 1970 and the microseconds within that second as
// the record states them. The microseconds are not checked against one million, so records
// compare by the exact value seconds + microseconds / 1e6.
struct KVLogRecordTime {
  int64_t seconds = 0;
  uint32_t microseconds = 0;

  double secondsSince1970() const { return double(seconds) + microseconds / 1e6; }
  std::strong_ordering operator<=>(const KVLogRecordTime& other) const {
    return totalMicroseconds() <=> other.totalMicroseconds();
  }
  bool operator==(const KVLogRecordTime& other) const {
    return totalMicroseconds() == other.totalMicroseconds();
  }

 private:
  __int128 totalMicroseconds() const { return __int128(seconds) * 1000000 + microseconds; }
};

// One record taken from a buffer file: its time and its bytes without the 4-byte length field.
struct KVLogCollectedRecord {
  KVLogRecordTime time;
  std::string bytes;
};

class KVLogFetcher {
 public:
  // The archive's path, or empty when the collection failed.
  using Handler = std::function<void(const std::string& archivePath)>;

  // Where a collection reads and writes.
  struct Locations {
    std::string localLogsFolder;  // the machine-wide log folder
    std::string userLogsFolder;   // the user's log folder; empty when the user has no home
    std::string temporaryFolder;  // where the merged file and the archive go

    // /var/log/tollan, ~/.local/state/tollan and /var/tmp: the folders the log writer uses.
    static Locations standard();
    // The producer's current buffer file (rotated files are never read), or nothing when the
    // producer has no identifier or its domain has no folder.
    std::optional<std::string> logFilePath(const KVLogProducer& producer) const;
  };

  KVLogFetcher() = delete;

  // Starts a collection and returns at once; `handler` runs later on the main run loop, exactly
  // once.
  static void fetchLogsFromClients(std::vector<KVLogProducer> clients, Handler handler);
  static void fetchLogsFromClients(std::vector<KVLogProducer> clients,
                                   Handler handler,
                                   Locations locations);

  // The whole collection on the calling thread: answers the archive's path, or empty on failure.
  static std::string collectLogs(const std::vector<KVLogProducer>& clients,
                                 const Locations& locations);

  // Appends the file's dated records to `records`, in file order. A record without a time is
  // dropped; a record whose length runs past the end of the file ends the walk.
  static void splitRecords(std::string_view file, std::vector<KVLogCollectedRecord>& records);
  // The time of one record (its bytes after the length field), or nothing when it states no
  // seconds.
  static std::optional<KVLogRecordTime> recordTime(std::string_view record);
  // Sorts `records` by time, keeping the order of records with equal times, and frames each
  // non-empty one with its length again.
  static std::string mergeRecords(std::vector<KVLogCollectedRecord>& records);
};
