/*
 * Puts an item into a user's Trash in two phases that run with different rights. While an ActingAs
 * object lives, moveToTrash() makes the Trash folders, reserves a free name by creating the info
 * file, fills that file in and copies the item. Once that scope has ended and the caller's
 * identity is back, the original is removed. Errors travel as errno values, and the first one ends
 * the work, so the original is touched only after a complete copy.
 */
#include "platform/process/Trash.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/process/FileTree.h"

namespace tollan::process {
namespace {

// Takes the owner's identity for file access while alive (the effective IDs, which the kernel
// checks on every open), and gives root's back when it ends. A caller that is not root already
// acts as itself.
class ActingAs {
 public:
  explicit ActingAs(const TrashOwner& owner) {
    // Nothing is switched here: error() stays 0 and the destructor has nothing to give back.
    if (::geteuid() != 0 || owner.uid == 0)
      return;
    savedGid_ = ::getegid();
    int count = ::getgroups(0, nullptr);
    if (count >= 0) {
      savedGroups_.resize(static_cast<size_t>(count));
      if (::getgroups(count, savedGroups_.data()) < 0)
        savedGroups_.clear();
    }
    gid_t primary = owner.gid;
    // The user ID goes last, because without root's effective ID the process may no longer change
    // its groups. The list is cut to the owner's one group so that root's supplementary groups
    // open nothing in the meantime.
    if (::setgroups(1, &primary) != 0 || ::setegid(owner.gid) != 0 || ::seteuid(owner.uid) != 0) {
      // Read before restore(), whose own calls can change errno.
      error_ = errno ? errno : EPERM;
      // An early step may have worked before a later one failed, so all are undone here. switched_
      // stays false, and the destructor does not restore a second time.
      restore();
      return;
    }
    switched_ = true;
  }
  ~ActingAs() {
    if (switched_)
      restore();
  }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

  int error() const { return error_; }

 private:
  void restore() {
    // The reverse order: root's effective ID comes back first, as the two group calls need it.
    // That is possible because seteuid() left the real and saved user IDs alone.
    if (::seteuid(0) != 0 || ::setegid(savedGid_) != 0 ||
        ::setgroups(savedGroups_.size(), savedGroups_.data()) != 0) {
      // Staying half switched would leave the rest of a root tool without its rights.
      ::abort();
    }
  }

  bool switched_ = false;
  int error_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

// Makes each missing folder from the top down: for "/a/b" it tries "/a", then "/a/b". The search
// starts one past the last slash, so the leading slash yields no step of its own.
int makeFolders(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start + 1);
    partial = path.substr(0, slash);
    start = slash == std::string::npos ? path.size() : slash;
    if (partial.empty())
      continue;
    // EEXIST also comes back for a plain file or a link of that name, so the stat() below decides
    // whether the path really ends in a folder. It follows links, so a link to a folder passes.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return errno;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The Trash's escaping of the original path: RFC 2396 escaping, leaving the slashes alone.
std::string escapePath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  // Unsigned, so that bytes from 0x80 up stay positive and the shift below gives an index from 0
  // to 15. A space (0x20) becomes %20, and the two bytes C3 A9 become %C3%A9.
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  return escaped;
}

std::string deletionDate() {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

int writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // A write that takes nothing counts as an I/O error, since trying again could loop forever.
    if (n <= 0)
      return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string trashName(const std::string& baseName, int attempt) {
  return attempt <= 1 ? baseName : baseName + "." + std::to_string(attempt);
}

int moveToTrash(const std::string& path, const TrashOwner& owner) {
  struct stat st;
  // lstat() looks at the item itself, so even a link that leads nowhere can be trashed.
  if (::lstat(path.c_str(), &st) != 0)
    return errno;
  if (owner.home.empty() || owner.home[0] != '/')
    return EINVAL;
  PathParts parts = splitPath(path);

  {
    // The copy below reads the original as the user too, so an item that the user may not read
    // ends in an error and stays where it is.
    ActingAs acting(owner);
    if (acting.error())
      return acting.error();

    std::string trash = owner.home + "/.local/share/Trash";
    int error = makeFolders(trash + "/files");
    if (!error)
      error = makeFolders(trash + "/info");
    if (error)
      return error;

    // The info file is made first and exclusively: it is what reserves the name.
    std::string name, infoPath;
    int info = -1;
    // A name is free only if neither folder has it: an entry in files skips to the next attempt,
    // and so does EEXIST for the info file. Any other error ends the search, and after attempt 999
    // the answer is EEXIST.
    for (int attempt = 1; attempt < 1000 && info < 0; ++attempt) {
      name = trashName(parts.name, attempt);
      struct stat existing;
      if (::lstat((trash + "/files/" + name).c_str(), &existing) == 0)
        continue;
      infoPath = trash + "/info/" + name + ".trashinfo";
      info = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (info < 0 && errno != EEXIST)
        return errno;
    }
    if (info < 0)
      return EEXIST;
    error = writeAll(
        info, "[Trash Info]\nPath=" + escapePath(path) + "\nDeletionDate=" + deletionDate() + "\n");
    // close() can report a write that failed late; an earlier error is kept over it.
    if (::close(info) != 0 && !error)
      error = errno;
    if (!error)
      error = copyTree(path, trash + "/files/" + name);
    if (error) {
      ::unlink(infoPath.c_str());
      return error;
    }
  }

  // Runs with the caller's own rights again, as the original may lie in a folder that the user
  // cannot change.
  return removeTree(path);
}

}  // namespace tollan::process
