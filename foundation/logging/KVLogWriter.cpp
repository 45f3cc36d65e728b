#include "foundation/logging/KVLogWriter.h"

void KVLogWriter::logWithComponent(int, int, const char*, int, const char*, const std::string&) {}
std::string KVLogWriter::bufferFilePath() {
  return {};
}
void KVLogWriter::setBufferFilePath(const std::string&) {}
bool KVLogWriter::flush(int) {
  return true;
}
std::string KVLogWriter::defaultBufferFilePath(const std::string& fileName, unsigned realUid,
                                               const std::string& home) {
  if (realUid == 0)
    return "/var/log/tollan/" + fileName + ".log";
  if (home.empty())
    return {};
  return home + "/.local/state/tollan/" + fileName + ".log";
}
