#include "shared/audio/SNAudioAnalysisDebug.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <vector>

#include "platform/syslog/SystemLog.h"

#ifndef TOLLAN_AUDIO_ANALYSIS_DEBUG
#define TOLLAN_AUDIO_ANALYSIS_DEBUG 0
#endif

bool SNAudioAnalysisDebug = TOLLAN_AUDIO_ANALYSIS_DEBUG;

namespace {

std::string& dumpFolder() {
  static std::string folder;
  return folder;
}

std::string homeFolder() {
  std::vector<char> storage(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, storage.data(), storage.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return "/";
}

}  // namespace

void SNAudioAnalysisTrace(const char* format, ...) {
  if (!SNAudioAnalysisDebug)
    return;
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  tollan::systemLog(line);
}

void SNAudioAnalysisSetDumpFolder(std::string folder) {
  dumpFolder() = std::move(folder);
}

std::string SNAudioAnalysisDumpFolder() {
  return dumpFolder().empty() ? homeFolder() + "/Desktop" : dumpFolder();
}

void SNAudioAnalysisWriteDump(std::string_view fileName, std::string_view text) {
  std::string path = SNAudioAnalysisDumpFolder() + "/" + std::string(fileName);
  std::string temporary = path + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0)
    return;
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0)
      break;
    written += static_cast<size_t>(n);
  }
  bool ok = written == text.size() && fchmod(fd, 0644) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0)
    unlink(temporary.c_str());
}

void SNAudioAnalysisAssertionFailed(const char* condition, const char* file, int line) {
  tollan::systemLogf("Assertion failed: %s (%s:%d)", condition, file, line);
  fprintf(stderr, "Assertion failed: %s (%s:%d)\n", condition, file, line);
  abort();
}
