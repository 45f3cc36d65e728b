#include "foundation/logging/KVLogFetcher.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <utility>

#include "foundation/logging/KVLogWriter.h"
#include "platform/process/FileDescriptor.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "platform/thread/Thread.h"

namespace {

constexpr const char* kMergedFileName = "tollan_logs.records";
constexpr const char* kArchiveFileName = "tollan_logs.zip";

// The whole content of a regular file. Anything else is refused before a byte is read, so a
// name that leads to a pipe or a device cannot stall or flood the collection.
std::optional<std::string> readWholeFile(const std::string& path) {
  tollan::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid())
    return std::nullopt;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n == 0)
      return content;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    content.append(chunk, static_cast<size_t>(n));
  }
}

// The archive in memory: libzip writes into a buffer source, so the file on disk is ours to
// create (exclusively, mode 0600) instead of a temporary file that libzip would rename into place.
std::optional<std::string> zipArchive(const std::string& entryName, const std::string& data) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!target) {
    tollan::systemLogf("Could not make the log archive: %s", zip_error_strerror(&error));
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) {
    tollan::systemLogf("Could not make the log archive: %s", zip_error_strerror(&error));
    zip_error_fini(&error);
    zip_source_free(target);
    return std::nullopt;
  }
  zip_error_fini(&error);
  // The archive releases its source when it closes; the bytes are still to be read from it.
  zip_source_keep(target);
  zip_source_t* entry = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (!entry || zip_file_add(archive, entryName.c_str(), entry, ZIP_FL_ENC_UTF_8) < 0) {
    tollan::systemLogf("Could not make the log archive: %s", zip_strerror(archive));
    if (entry)
      zip_source_free(entry);
    zip_discard(archive);
    zip_source_free(target);
    return std::nullopt;
  }
  if (zip_close(archive) < 0) {
    tollan::systemLogf("Could not make the log archive: %s", zip_strerror(archive));
    zip_discard(archive);
    zip_source_free(target);
    return std::nullopt;
  }

  std::optional<std::string> bytes;
  if (zip_source_open(target) == 0) {
    std::string out;
    char chunk[65536];
    zip_int64_t n;
    while ((n = zip_source_read(target, chunk, sizeof chunk)) > 0)
      out.append(chunk, static_cast<size_t>(n));
    if (n == 0)
      bytes = std::move(out);
    zip_source_close(target);
  }
  if (!bytes)
    tollan::systemLog("Could not make the log archive: the archive could not be read back");
  zip_source_free(target);
  return bytes;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The output folder: the shared temporary folder, or a private one made inside it.
class OutputFolder {
 public:
  explicit OutputFolder(std::string path)
      : path_(std::move(path)), fd_(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  bool valid() const { return fd_.valid(); }
  std::string pathOf(const char* name) const { return path_ + "/" + name; }

  // Frees `name` for a new file: answers true when nothing holds it, or when what held it was
  // this user's own and is gone now. Another user's file is never touched, nor followed.
  bool clearName(const char* name) const {
    struct stat st;
    if (fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT;
    if (st.st_uid != geteuid())
      return false;
    return unlinkat(fd_.get(), name, 0) == 0 || errno == ENOENT;
  }

  // Creates `name` afresh, private to this user, and writes `data` into it. A file that appears
  // under the name meanwhile makes this fail rather than be followed or truncated.
  bool createFile(const char* name, const std::string& data) const {
    tollan::FileDescriptor fd(
        openat(fd_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      tollan::systemLogf("Could not create %s: %s", pathOf(name).c_str(), strerror(errno));
      return false;
    }
    if (!writeAll(fd.get(), data) || fsync(fd.get()) != 0 || !fd.closeChecked()) {
      tollan::systemLogf("Could not write %s: %s", pathOf(name).c_str(), strerror(errno));
      unlinkat(fd_.get(), name, 0);
      return false;
    }
    return true;
  }

  void remove(const char* name) const { unlinkat(fd_.get(), name, 0); }

 private:
  std::string path_;
  tollan::FileDescriptor fd_;
};

// Writes the merged file and the archive into `folder`; answers the archive's path, or empty.
std::string writeBundle(const OutputFolder& folder,
                        const std::string& merged,
                        const std::string& archive) {
  if (!folder.createFile(kMergedFileName, merged))
    return {};
  if (!folder.createFile(kArchiveFileName, archive)) {
    folder.remove(kMergedFileName);
    return {};
  }
  return folder.pathOf(kArchiveFileName);
}

}  // namespace

KVLogFetcher::Locations KVLogFetcher::Locations::standard() {
  Locations locations;
  // The log writer's own rule, so that a $HOME that differs from the password database cannot
  // send the collection to another folder than the one the files are in.
  locations.localLogsFolder = KVLogWriter::localLogsFolder();
  locations.userLogsFolder = KVLogWriter::userLogsFolder(KVLogWriter::realUserHomeFolder());
  locations.temporaryFolder = "/var/tmp";
  return locations;
}

std::optional<std::string> KVLogFetcher::Locations::logFilePath(
    const KVLogProducer& producer) const {
  const std::string& folder = producer.userDomain() ? userLogsFolder : localLogsFolder;
  if (producer.appIdentifier().empty() || folder.empty())
    return std::nullopt;
  return folder + "/" + producer.appIdentifier() + ".log";
}

std::string KVLogFetcher::collectLogs(const std::vector<KVLogProducer>& clients,
                                      const Locations& locations) {
  std::vector<KVLogCollectedRecord> records;
  for (const KVLogProducer& producer : clients) {
    const std::optional<std::string> path = locations.logFilePath(producer);
    if (!path)
      continue;
    const std::optional<std::string> content = readWholeFile(*path);
    if (!content)
      continue;  // a producer without a file has nothing to add
    tollan::systemLogf("Adding %s", path->c_str());
    splitRecords(*content, records);
  }
  const std::string merged = mergeRecords(records);
  const std::optional<std::string> archive = zipArchive(kMergedFileName, merged);
  if (!archive)
    return {};

  // The shared names first, as long as no other user holds them; otherwise, or when they are
  // taken from under us, a private folder of our own.
  OutputFolder shared(locations.temporaryFolder);
  if (!shared.valid()) {
    tollan::systemLogf("Could not open %s: %s", locations.temporaryFolder.c_str(), strerror(errno));
    return {};
  }
  if (shared.clearName(kMergedFileName) && shared.clearName(kArchiveFileName)) {
    std::string path = writeBundle(shared, merged, *archive);
    if (!path.empty())
      return path;
  }
  std::string privateTemplate = locations.temporaryFolder + "/tollan_logs.XXXXXX";
  if (!mkdtemp(privateTemplate.data())) {
    tollan::systemLogf("Could not create a folder in %s: %s", locations.temporaryFolder.c_str(),
                       strerror(errno));
    return {};
  }
  OutputFolder own(privateTemplate);
  std::string path = own.valid() ? writeBundle(own, merged, *archive) : std::string();
  if (path.empty())
    rmdir(privateTemplate.c_str());
  return path;
}

void KVLogFetcher::fetchLogsFromClients(std::vector<KVLogProducer> clients, Handler handler) {
  fetchLogsFromClients(std::move(clients), std::move(handler), Locations::standard());
}

void KVLogFetcher::fetchLogsFromClients(std::vector<KVLogProducer> clients,
                                        Handler handler,
                                        Locations locations) {
  tollan::RunLoop& mainLoop = tollan::RunLoop::main();
  tollan::Thread worker("KVLogFetcher", [clients = std::move(clients), handler = std::move(handler),
                                         locations = std::move(locations), &mainLoop]() mutable {
    std::string archivePath = collectLogs(clients, locations);
    mainLoop.post([handler = std::move(handler), archivePath = std::move(archivePath)] {
      if (handler)
        handler(archivePath);
    });
  });
  worker.detach();
}
