// A file that this process made anew, for scratch output in a folder that others can write to
// such as /var/tmp. The name is created with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, so a file
// or link that someone placed at the name is never followed, truncated or written. Everything
// after that goes through the descriptor, and removal goes through the folder (unlinkat) and only
// while the name still leads to this very file.
//
//   ExclusiveFile file;
//   if (file.create("/var/tmp/tollan_capture_12") == 0) { write(file.fd(), ...); file.remove(); }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollan {

class ExclusiveFile {
 public:
  ExclusiveFile() = default;
  ~ExclusiveFile();  // closes; the file stays
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // 0, or the errno of the failure (EEXIST when anything already has the name).
  int create(const std::string& path);
  // Like create(), at `pathPrefix` followed by six random letters and digits (as mkstemp does),
  // for when the plain name is taken.
  int createUnique(const std::string& pathPrefix);
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // The name still leads to the file this object created.
  bool exists() const;
  // The whole file, read through the descriptor.
  bool readAll(std::vector<uint8_t>* bytes) const;
  // Unlinks the name if it still leads to this file; answers whether it did.
  bool remove();
  void close();

 private:
  int dirFd_ = -1;
  int fd_ = -1;
  std::string path_;
  std::string name_;
};

}  // namespace tollan
