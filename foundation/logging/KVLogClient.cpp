#include "foundation/logging/KVLogClient.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/syslog/SystemLog.h"

KVLogClient::KVLogClient(Options options) : options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

KVLogClient::~KVLogClient() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  closeFile();
}

void KVLogClient::setPath(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    pathChanged_ = true;
    woken_ = true;
    writerIdle_ = false;
  }
  wake_.notify_one();
}

std::string KVLogClient::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

uint32_t KVLogClient::nextSequence() {
  return sequence_.fetch_add(1, std::memory_order_seq_cst) + 1;
}

void KVLogClient::insertLocked(Record record) {
  queuedBytes_ += record.bytes.size();
  auto it = queue_.end();
  while (it != queue_.begin() && std::prev(it)->sequence > record.sequence)
    --it;
  queue_.insert(it, std::move(record));
}

void KVLogClient::enforceLimitLocked() {
  while (queuedBytes_ > options_.queueLimitBytes && queue_.size() > 1) {
    queuedBytes_ -= queue_.front().bytes.size();
    queue_.pop_front();
    ++dropped_;
  }
}

void KVLogClient::enqueue(uint32_t sequence, std::string record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    insertLocked(Record{sequence, std::move(record)});
    enforceLimitLocked();
    writerIdle_ = false;
    woken_ = true;
    // Only a record that finds the writer asleep pays for waking it; it takes the rest with it.
    if (!sleeping_)
      return;
    sleeping_ = false;
  }
  wake_.notify_one();
}

bool KVLogClient::flush(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  woken_ = true;
  writerIdle_ = false;
  wake_.notify_one();
  idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return writerIdle_; });
  return writerIdle_ && queue_.empty();
}

uint64_t KVLogClient::droppedRecords() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::string KVLogClient::rotatedPath(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return path + "0";
  return path.substr(0, dot) + "0" + path.substr(dot);
}

void KVLogClient::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (pathChanged_) {
      pathChanged_ = false;
      // A client-information record still queued opened a stretch of the old file: the new file
      // gets its own.
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->sequence == 0) {
          queuedBytes_ -= it->bytes.size();
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
      std::string path = path_;
      lock.unlock();
      closeFile();
      openPath_ = path;
      if (!openPath_.empty())
        openFile(false);
      lock.lock();
      continue;
    }
    woken_ = false;
    writeQueued(lock);
    if (woken_ || pathChanged_)
      continue;
    writerIdle_ = true;
    idle_.notify_all();
    sleeping_ = true;
    wake_.wait_for(lock, std::chrono::milliseconds(50),
                   [&] { return stopping_ || woken_ || pathChanged_; });
    sleeping_ = false;
    if (woken_ && !stopping_ && !pathChanged_) {
      // Let a burst gather, so that its statements do not each pay for waking this thread.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
  }
}

void KVLogClient::makeFolders() const {
  const size_t end = openPath_.rfind('/');
  if (end == std::string::npos || end == 0)
    return;
  for (size_t at = openPath_.find('/', 1); at != std::string::npos && at <= end;
       at = openPath_.find('/', at + 1)) {
    const std::string folder = openPath_.substr(0, at);
    if (::mkdir(folder.c_str(), static_cast<mode_t>(options_.folderMode)) != 0 && errno != EEXIST)
      return;  // opening the file reports it
  }
}

void KVLogClient::openFile(bool truncate) {
  if (options_.folderMode != 0)
    makeFolders();
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(openPath_.c_str(), flags, 0644);
  if (fd < 0) {
    fprintf(stderr, "Warning: could not open log buffer file %s: %s\n", openPath_.c_str(),
            strerror(errno));
    return;
  }
  struct stat st {};
  written_ = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  rotateAt_ = options_.rotationThreshold;
  fd_ = fd;
  std::string info = options_.clientInformation ? options_.clientInformation() : std::string();
  if (!info.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    queuedBytes_ += info.size();
    // It carries no sequence number and opens the stretch, ahead of what waited for the file.
    queue_.push_front(Record{0, std::move(info)});
    woken_ = true;
  }
}

void KVLogClient::closeFile() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool KVLogClient::writeWhole(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      fprintf(stderr, "Error: could not write a log record to %s: %s\n", openPath_.c_str(),
              strerror(err));
      // Cut the file back to the last whole record, so the framing stays intact; the record is
      // written again, whole, at the next wake-up.
      if (done > 0 && ftruncate(fd_, static_cast<off_t>(written_)) != 0)
        fprintf(stderr, "Error: could not cut %s back to its last record\n", openPath_.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void KVLogClient::writeQueued(std::unique_lock<std::mutex>& lock) {
  if (fd_ < 0) {
    if (!queue_.empty() && !warnedNoFile_) {
      warnedNoFile_ = true;
      lock.unlock();
      tollan::systemLog("Log file nonexistent; defaulting to console...");
      lock.lock();
    }
    return;
  }
  while (!queue_.empty() && !stopping_ && !pathChanged_) {
    // Take everything queued and write it outside the lock, so that statements on other threads
    // never wait for the disk. Records go out in runs that stop at the rotation threshold.
    std::deque<Record> batch;
    batch.swap(queue_);
    queuedBytes_ = 0;
    lock.unlock();
    size_t next = 0;
    bool failed = false;
    bool full = false;
    std::string run;
    // After a failed run, records go one at a time, so that whatever still fits is written.
    bool single = false;
    while (next < batch.size() && !failed && !full) {
      run.clear();
      uint64_t written = written_;
      size_t end = next;
      while (end < batch.size() && run.size() < 256 * 1024 && !(single && end > next)) {
        run += batch[end].bytes;
        written += batch[end].bytes.size();
        ++end;
        if (written >= rotateAt_)
          break;
      }
      if (!writeWhole(run)) {
        if (!single && end - next > 1) {
          single = true;
          continue;
        }
        failed = true;
        break;
      }
      written_ = written;
      next = end;
      full = written_ >= rotateAt_;
    }
    lock.lock();
    // What was not written goes back to the head, ahead of what came in meanwhile.
    for (size_t k = batch.size(); k-- > next;) {
      queuedBytes_ += batch[k].bytes.size();
      queue_.push_front(std::move(batch[k]));
    }
    if (failed)
      return;
    if (full) {
      lock.unlock();
      rotate();
      lock.lock();
      if (fd_ < 0)
        return;
    }
  }
}

void KVLogClient::rotate() {
  tollan::systemLog("Rotating logs");
  if (openPath_.empty()) {
    tollan::systemLog("Rotating logs: no existing buffer file set");
    return;
  }
  std::string rotated = rotatedPath(openPath_);
  if (::rename(openPath_.c_str(), rotated.c_str()) != 0) {
    // The records are worth more than the size limit: they stay, the writing goes on in the same
    // file, and the rotation is tried again once another threshold's worth has been written.
    const int error = errno;
    if (!rotationFailureReported_) {
      rotationFailureReported_ = true;
      tollan::systemLog("Rotating logs failed: could not rename " + openPath_ + " to " + rotated +
                        ": " + strerror(error) + "; writing on into the same file");
    }
    rotateAt_ = written_ + options_.rotationThreshold;
    return;
  }
  rotationFailureReported_ = false;
  closeFile();
  openFile(false);
}
