// Removing and copying whole folders without ever following a symbolic link: a link inside a
// tree is removed or copied as a link, so a root tool that clears a folder cannot be led to
// delete or read what lies outside it. Walks never leave the file system the tree starts on.
//
//   int error = removeTree("/usr/local/tollan");   // 0, or the first errno met
#pragma once

#include <sys/types.h>

#include <string>

namespace tollan::process {

// Removes the item `name` in the folder open as `folderFd` (AT_FDCWD for the current folder):
// a file or link is unlinked, a folder emptied depth first and then removed. Goes on past
// failures and answers 0 or the first errno met (ENOENT when there is no such item; EXDEV for a
// folder of another file system, which is left alone).
int removeTreeAt(int folderFd, const std::string& name);
// The same for an absolute or relative path (trailing slashes are ignored, never followed).
int removeTree(const std::string& path);

// Copies the item at `source` to the new name `destination` (which must not exist): files with
// their permission bits (set-id bits dropped), folders recursively, links as links; other kinds
// are passed over. Answers 0 or the first errno met, after removing what it had copied.
int copyTree(const std::string& source, const std::string& destination);

// "/a/b/" -> {"/a", "b"}, "b" -> {".", "b"}, "/" -> {"/", "."}.
struct PathParts {
  std::string folder;
  std::string name;
};
PathParts splitPath(const std::string& path);

}  // namespace tollan::process
