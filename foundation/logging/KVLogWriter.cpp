#include "foundation/logging/KVLogWriter.h"

#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogClient.h"
#include "foundation/logging/KVLogRecord.h"
#include "platform/host/Host.h"
#include "platform/thread/Thread.h"

namespace {

struct Writer {
  bool showFileName = true;
  bool showLineNumber = true;
  std::vector<std::string> tags;
  KVLogClient* client = nullptr;
};

Writer* gWriter = nullptr;
std::once_flag gSetUp;

void putTime(kvlog::RecordBuilder& b) {
  struct timeval tv {};
  if (gettimeofday(&tv, nullptr) == 0) {
    b.int64(kvlog::kKeySeconds, tv.tv_sec);
    b.int64(kvlog::kKeyMicroseconds, tv.tv_usec);
  } else {
    b.int64(kvlog::kKeySeconds, static_cast<int64_t>(time(nullptr)));
  }
}

std::string clientInformationRecord(const KVLogDeliverable& d) {
  kvlog::RecordBuilder b;
  putTime(b);
  b.int32(kvlog::kKeyKind, kvlog::kKindClientInformation);
  if (!d.bundleVersion.empty())
    b.text(kvlog::kKeyBundleVersion, kvlog::sanitizedUTF8(d.bundleVersion));
  if (!d.bundleName.empty())
    b.text(kvlog::kKeyBundleName, kvlog::sanitizedUTF8(d.bundleName));
  b.text(kvlog::kKeySystemVersion, tollan::host::releaseVersion());
  tollan::host::Uname u = tollan::host::uname();
  b.text(kvlog::kKeySystemName, u.sysname.empty() ? "Linux" : u.sysname);
  char hardware[256];
  snprintf(hardware, sizeof hardware, "%s - %d * %s",
           tollan::host::dmiProductName().value_or("Linux").c_str(),
           tollan::host::processorCount(), u.machine.c_str());
  std::string hw = kvlog::sanitizedUTF8(hardware);
  if (hw.size() > 63) {
    hw.resize(63);
    // Never leave half a character at the cut.
    while (!hw.empty() && (static_cast<unsigned char>(hw.back()) & 0xC0) == 0x80)
      hw.pop_back();
    if (!hw.empty() && static_cast<unsigned char>(hw.back()) >= 0xC0)
      hw.pop_back();
  }
  b.text(kvlog::kKeyHardware, hw);
  return b.take();
}

void setUp() {
  std::call_once(gSetUp, [] {
    const KVLogDeliverable& d = KVLogCurrentDeliverable();
    auto* w = new Writer;
    w->showFileName = true;
    w->showLineNumber = true;
    for (const auto& entry : d.components)
      w->tags.push_back(std::string("\"") + entry.header + "\"");
    KVLogClient::Options options;
    options.rotationThreshold = d.rotationThreshold;
    options.clientInformation = [&d] { return clientInformationRecord(d); };
    // A user's log folder may not exist yet on a fresh account: it is made private to the user,
    // as the base-directory rule has it. The machine-wide folder is made by the daemon's unit.
    if (getuid() != 0)
      options.folderMode = 0700;
    // The process-wide client lives as long as the process; records still queued at exit are
    // not written.
    w->client = new KVLogClient(std::move(options));
    std::string path =
        KVLogWriter::defaultBufferFilePath(d.fileName, getuid(), KVLogWriter::realUserHomeFolder());
    if (!path.empty())
      w->client->setPath(path);
    gWriter = w;
  });
}

void putThread(kvlog::RecordBuilder& b) {
  std::string name = tollan::currentThreadName();
  if (!name.empty()) {
    b.text(kvlog::kKeyThread, kvlog::sanitizedUTF8(name));
  } else if (tollan::isMainThread()) {
    b.text(kvlog::kKeyThread, "Main thread");
  } else if (!tollan::hasStartedSecondaryThread()) {
    b.int64(kvlog::kKeyThread, tollan::currentSystemThreadId());
  } else {
    b.text(kvlog::kKeyThread, "Thread " + std::to_string(tollan::currentThreadNumber()));
  }
}

}  // namespace

void KVLogWriter::logWithComponent(int componentIndex, int level, const char* path, int line,
                                   const char*, const std::string& message) {
  setUp();
  Writer& w = *gWriter;
  uint32_t sequence = w.client->nextSequence();
  kvlog::RecordBuilder b;
  putTime(b);
  putThread(b);
  b.int32(kvlog::kKeyKind, kvlog::kKindMessage);
  b.int32(kvlog::kKeySequence, static_cast<int32_t>(sequence));
  if (componentIndex >= 0 && static_cast<size_t>(componentIndex) < w.tags.size())
    b.text(kvlog::kKeyTag, w.tags[componentIndex]);
  if (level != 0)
    b.int32(kvlog::kKeyLevel, level);
  if (path && w.showFileName) {
    const char* base = strrchr(path, '/');
    b.text(kvlog::kKeyFileName, kvlog::latin1ToUTF8(base ? base + 1 : path));
  }
  if (line != 0 && w.showLineNumber)
    b.int32(kvlog::kKeyLine, line);
  b.text(kvlog::kKeyMessage, kvlog::sanitizedUTF8(message));
  w.client->enqueue(sequence, b.take());
}

std::string KVLogWriter::bufferFilePath() {
  setUp();
  return gWriter->client->path();
}

void KVLogWriter::setBufferFilePath(const std::string& path) {
  setUp();
  gWriter->client->setPath(path);
}

bool KVLogWriter::flush(int timeoutMs) {
  setUp();
  return gWriter->client->flush(timeoutMs);
}

std::string KVLogWriter::defaultBufferFilePath(const std::string& fileName, unsigned realUid,
                                               const std::string& home) {
  const std::string folder = realUid == 0 ? localLogsFolder() : userLogsFolder(home);
  if (folder.empty())
    return {};
  return folder + "/" + fileName + ".log";
}

std::string KVLogWriter::localLogsFolder() {
  return "/var/log/tollan";
}

std::string KVLogWriter::userLogsFolder(const std::string& home) {
  if (home.empty())
    return {};
  return home + "/.local/state/tollan";
}

std::string KVLogWriter::realUserHomeFolder() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && pw.pw_dir &&
      pw.pw_dir[0] != '\0')
    return pw.pw_dir;
  return {};
}
