// Moving an item to a user's Trash, the freedesktop.org way: the item goes to
// <home>/.local/share/Trash/files/<name> and a <name>.trashinfo file in .../info records where it
// came from and when, so the user's file manager can put it back. The uninstaller, which runs as
// root, uses it to hand the preference pane to the Trash of the user who asked for the uninstall.
//
//   int error = moveToTrash("/usr/local/lib/tollan/Tollan.prefPane", {uid, gid, home});
#pragma once

#include <sys/types.h>

#include <string>

namespace tollan::process {

struct TrashOwner {
  uid_t uid;
  gid_t gid;
  std::string home;  // the user's home folder, absolute
};

// Copies the item at `path` into the owner's Trash and then removes the original (see
// FileTree.h: no link is followed on either side). Everything in the owner's home is done with
// the owner's identity (a root caller takes it for the moment), so a link that the user placed
// there can lead nowhere the user could not write anyway. Answers 0 or an errno value; ENOENT
// when there is nothing at `path`. When the copy fails nothing is left in the Trash and the
// original stays; when only the removal fails the Trash keeps the copy.
int moveToTrash(const std::string& path, const TrashOwner& owner);

// The name that a Trash uses for an item: "Tollan.prefPane", then "Tollan.prefPane.2", ...
std::string trashName(const std::string& baseName, int attempt);

}  // namespace tollan::process
