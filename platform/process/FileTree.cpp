#include "platform/process/FileTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tollan::process {
namespace {

void keepFirst(int& first, int error) {
  if (first == 0)
    first = error;
}

// Everything in the folder open as `fd`, read before anything is removed.
std::vector<std::string> entries(int fd, int* error) {
  std::vector<std::string> names;
  int copy = ::dup(fd);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!dir) {
    *error = errno;
    if (copy >= 0)
      ::close(copy);
    return names;
  }
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0)
    *error = errno;
  ::closedir(dir);
  return names;
}

int removeAt(int folderFd, const std::string& name, dev_t device, bool checkDevice) {
  struct stat st;
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  if (!S_ISDIR(st.st_mode))
    return ::unlinkat(folderFd, name.c_str(), 0) == 0 ? 0 : errno;
  if (checkDevice && st.st_dev != device)
    return EXDEV;

  int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno;
  int first = 0;
  // The folder may have been swapped between the stat and the open.
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return EAGAIN;
  }
  for (const std::string& entry : entries(fd, &first))
    keepFirst(first, removeAt(fd, entry, st.st_dev, true));
  ::close(fd);
  if (::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0)
    keepFirst(first, errno);
  return first;
}

int copyAt(int sourceFolder,
           const std::string& sourceName,
           int destinationFolder,
           const std::string& destinationName,
           dev_t device,
           bool checkDevice) {
  struct stat st;
  if (::fstatat(sourceFolder, sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  mode_t mode = st.st_mode & 0777;

  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    ssize_t n = ::readlinkat(sourceFolder, sourceName.c_str(), target.data(), target.size() - 1);
    if (n < 0)
      return errno;
    target[static_cast<size_t>(n)] = '\0';
    return ::symlinkat(target.data(), destinationFolder, destinationName.c_str()) == 0 ? 0 : errno;
  }

  if (S_ISREG(st.st_mode)) {
    int in = ::openat(sourceFolder, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
      return errno;
    int out = ::openat(destinationFolder, destinationName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      int error = errno;
      ::close(in);
      return error;
    }
    int error = 0;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n == 0)
        break;
      if (n < 0) {
        if (errno == EINTR)
          continue;
        error = errno;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR)
          continue;
        if (w <= 0) {
          error = w < 0 ? errno : EIO;
          break;
        }
        done += w;
      }
      if (error)
        break;
    }
    if (!error && ::fchmod(out, mode) != 0)
      error = errno;
    if (::close(out) != 0 && !error)
      error = errno;
    ::close(in);
    return error;
  }

  if (S_ISDIR(st.st_mode)) {
    if (checkDevice && st.st_dev != device)
      return EXDEV;
    int in =
        ::openat(sourceFolder, sourceName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
      return errno;
    if (::mkdirat(destinationFolder, destinationName.c_str(), 0700) != 0) {
      int error = errno;
      ::close(in);
      return error;
    }
    int out = ::openat(destinationFolder, destinationName.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
      int error = errno;
      ::close(in);
      return error;
    }
    int first = 0;
    for (const std::string& entry : entries(in, &first)) {
      keepFirst(first, copyAt(in, entry, out, entry, st.st_dev, true));
      if (first)
        break;
    }
    if (!first && ::fchmod(out, mode) != 0)
      first = errno;
    ::close(out);
    ::close(in);
    return first;
  }

  return 0;  // sockets, pipes and devices are not carried along
}

}  // namespace

PathParts splitPath(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/')
    trimmed.pop_back();
  if (trimmed == "/")
    return {"/", "."};
  size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos)
    return {".", trimmed};
  std::string folder = trimmed.substr(0, slash);
  return {folder.empty() ? "/" : folder, trimmed.substr(slash + 1)};
}

int removeTreeAt(int folderFd, const std::string& name) {
  return removeAt(folderFd, name, 0, false);
}

int removeTree(const std::string& path) {
  PathParts parts = splitPath(path);
  if (parts.name == "." || parts.name == ".." || parts.name.empty())
    return EINVAL;
  int folder = ::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return errno;
  int error = removeTreeAt(folder, parts.name);
  ::close(folder);
  return error;
}

int copyTree(const std::string& source, const std::string& destination) {
  PathParts from = splitPath(source), to = splitPath(destination);
  if (from.name == "." || from.name == ".." || to.name == "." || to.name == "..")
    return EINVAL;
  int in = ::open(from.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (in < 0)
    return errno;
  int out = ::open(to.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return error;
  }
  int error = copyAt(in, from.name, out, to.name, 0, false);
  if (error != 0 && error != EEXIST)
    removeTreeAt(out, to.name);
  ::close(out);
  ::close(in);
  return error;
}

}  // namespace tollan::process
