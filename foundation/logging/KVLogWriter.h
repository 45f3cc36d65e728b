// The process-wide log writer: turns each admitted statement into one record of the process's log
// buffer file. Records are built on the calling thread and queued in sequence order; a writer
// thread of the log client alone touches the file, and rotates it when it grows past the
// deliverable's threshold (tolland.log becomes tolland0.log).
//
// The file is a plain run of length-framed records (see KVLogRecord.h). It lies in /var/log/tollan/
// for a process whose real user is root, and in ~/.local/state/tollan/ otherwise. A user's folder
// (and ~/.local/state above it) is made, mode 0700, when it is missing; the machine-wide folder is
// the daemon unit's and is never made here. The home folder is the real user's entry in the password database, never $HOME, so
// that the log collector (KVLogFetcher), which asks the same functions, looks where the files are.
#pragma once

#include <cstdint>
#include <string>

class KVLogWriter {
 public:
  KVLogWriter() = delete;

  // Builds one message record and hands it to the process's log client. `componentIndex` is the
  // component's index in the running deliverable's table; `path` is the statement's source path
  // (its base name is written), or null.
  static void logWithComponent(int componentIndex, int level, const char* path, int line,
                               const char* function, const std::string& message);

  // The buffer file of this process: where the set-up put it, or where setBufferFilePath() moved
  // it. Empty when there is none.
  static std::string bufferFilePath();
  static void setBufferFilePath(const std::string& path);

  // Waits until every record queued so far has reached the file (or cannot, for want of one), at
  // most `timeoutMs`. Answers whether the queue drained.
  static bool flush(int timeoutMs = 2000);

  // Where a deliverable's buffer file lies for the given real user and home folder.
  static std::string defaultBufferFilePath(const std::string& fileName, unsigned realUid,
                                           const std::string& home);
  // The machine-wide log folder (root's processes) and a user's log folder in a home folder
  // (empty for no home).
  static std::string localLogsFolder();
  static std::string userLogsFolder(const std::string& home);
  // The home folder of this process's real user in the password database; empty without one.
  static std::string realUserHomeFolder();
};
