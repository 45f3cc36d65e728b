#include "platform/media/ExclusiveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace tollan {

ExclusiveFile::~ExclusiveFile() {
  close();
}

int ExclusiveFile::create(const std::string& path) {
  close();
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return EINVAL;
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0)
    return errno;
  int fd = ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
  if (fd < 0) {
    int error = errno;
    ::close(dirFd);
    return error;
  }
  // The umask may only take bits away, but say exactly what the file is.
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  dirFd_ = dirFd;
  fd_ = fd;
  path_ = path;
  name_ = name;
  return 0;
}

int ExclusiveFile::createUnique(const std::string& pathPrefix) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string path = pathPrefix;
    for (int i = 0; i < 6; ++i)
      path += kLetters[random() % (sizeof(kLetters) - 1)];
    error = create(path);
  }
  return error;
}

bool ExclusiveFile::exists() const {
  if (fd_ < 0)
    return false;
  struct stat own {};
  struct stat named {};
  if (::fstat(fd_, &own) != 0 ||
      ::fstatat(dirFd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return own.st_dev == named.st_dev && own.st_ino == named.st_ino;
}

bool ExclusiveFile::readAll(std::vector<uint8_t>* bytes) const {
  bytes->clear();
  if (fd_ < 0)
    return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    return false;
  bytes->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = ::pread(fd_, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      bytes->clear();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ExclusiveFile::remove() {
  if (!exists())
    return false;
  return ::unlinkat(dirFd_, name_.c_str(), 0) == 0;
}

void ExclusiveFile::close() {
  if (fd_ >= 0)
    ::close(fd_);
  if (dirFd_ >= 0)
    ::close(dirFd_);
  fd_ = -1;
  dirFd_ = -1;
  path_.clear();
  name_.clear();
}

}  // namespace tollan
