// The log client of a process: a queue of encoded records in sequence order and a writer thread
// that alone appends them to the buffer file, opening it with a client-information record and
// rotating it past a size threshold. KVLogWriter owns the process's one client; tests make their
// own to drive a file directly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class KVLogClient {
 public:
  struct Options {
    // The file is rotated once this many bytes have been written to it. When the rename fails,
    // writing goes on in the same file and the rotation is tried again after as many bytes more.
    uint64_t rotationThreshold = 1048577;
    // While records cannot be written, the oldest are dropped past this many queued bytes.
    size_t queueLimitBytes = 4 * 1024 * 1024;
    // Builds the record that opens every stretch of writing to a file.
    std::function<std::string()> clientInformation;
    // When not 0, the folders of the file's path that are missing are made with this mode before
    // the file is opened (a user's own log folder; the daemon's belongs to its unit).
    unsigned folderMode = 0;
  };

  explicit KVLogClient(Options options);
  ~KVLogClient();
  KVLogClient(const KVLogClient&) = delete;
  KVLogClient& operator=(const KVLogClient&) = delete;

  // Changes the buffer file; the writer opens it (appending) at its next wake-up. "" for none.
  void setPath(const std::string& path);
  std::string path() const;

  // The next sequence number; the first is 1.
  uint32_t nextSequence();
  // Queues a record after the last queued one whose sequence number is not greater, and wakes
  // the writer. Any thread.
  void enqueue(uint32_t sequence, std::string record);

  // Waits until the queue is empty and the writer idle, or the writer has no file to write to;
  // answers whether the queue drained.
  bool flush(int timeoutMs);

  uint64_t droppedRecords() const;

  // The rotated name of a buffer file: tolland.log -> tolland0.log.
  static std::string rotatedPath(const std::string& path);

 private:
  struct Record {
    uint32_t sequence;
    std::string bytes;
  };

  void run();
  void openFile(bool truncate);
  void makeFolders() const;
  void closeFile();
  void writeQueued(std::unique_lock<std::mutex>& lock);
  bool writeWhole(const std::string& bytes);
  void rotate();
  void insertLocked(Record record);
  void enforceLimitLocked();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Record> queue_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  std::string path_;
  bool pathChanged_ = false;
  bool woken_ = false;
  bool sleeping_ = false;
  bool stopping_ = false;
  bool writerIdle_ = false;
  std::atomic<uint32_t> sequence_{0};

  // Writer thread only.
  int fd_ = -1;
  std::string openPath_;
  uint64_t written_ = 0;
  uint64_t rotateAt_ = 0;  // the size at which the file is rotated next
  bool rotationFailureReported_ = false;
  bool warnedNoFile_ = false;

  std::thread thread_;
};
