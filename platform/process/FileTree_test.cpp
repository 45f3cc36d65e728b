#include "platform/process/FileTree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "testing/files/TestFolder.h"

namespace tollan::process {
namespace {

TEST(FileTreeTest, SplitPath) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {
      {"/usr/local/tollan", "/usr/local", "tollan"},
      {"/usr/local/tollan/", "/usr/local", "tollan"},
      {"/usr/local/tollan//", "/usr/local", "tollan"},
      {"/tollan", "/", "tollan"},
      {"tollan", ".", "tollan"},
      {"/", "/", "."},
  };
  for (const Case& c : cases) {
    PathParts parts = splitPath(c.path);
    EXPECT_EQ(parts.folder, c.folder) << c.path;
    EXPECT_EQ(parts.name, c.name) << c.path;
  }
}

// The tree below holds links to an outside folder; removing it must leave the outside alone.
TEST(FileTreeTest, RemoveTreeNeverFollowsLinks) {
  TestFolder root;
  TestFolder::write(root / "outside/canary", "alive");
  TestFolder::write(root / "tree/a/b/file", "x");
  TestFolder::write(root / "tree/top", "y");
  ASSERT_EQ(::symlink((root / "outside").c_str(), (root / "tree/a/link").c_str()), 0);
  ASSERT_EQ(::symlink((root / "outside/canary").c_str(), (root / "tree/filelink").c_str()), 0);

  EXPECT_EQ(removeTree(root / "tree"), 0);
  EXPECT_FALSE(TestFolder::exists(root / "tree"));
  EXPECT_EQ(TestFolder::read(root / "outside/canary"), "alive");
}

TEST(FileTreeTest, ALinkAtTheTopIsRemovedItselfEvenWithATrailingSlash) {
  TestFolder root;
  TestFolder::write(root / "outside/canary", "alive");
  ASSERT_EQ(::symlink((root / "outside").c_str(), (root / "tollan").c_str()), 0);

  EXPECT_EQ(removeTree(root / "tollan/"), 0);
  EXPECT_FALSE(TestFolder::exists(root / "tollan"));
  EXPECT_EQ(TestFolder::read(root / "outside/canary"), "alive");
}

TEST(FileTreeTest, RemoveTreeAnswers) {
  TestFolder root;
  TestFolder::write(root / "file", "x");
  EXPECT_EQ(removeTree(root / "missing"), ENOENT);
  EXPECT_EQ(removeTree(root / "file"), 0);
  EXPECT_FALSE(TestFolder::exists(root / "file"));
  EXPECT_EQ(removeTree("/"), EINVAL);
  EXPECT_EQ(removeTree(root / ".."), EINVAL);
}

TEST(FileTreeTest, CopyTreeKeepsModesAndLinksAndDropsSetIdBits) {
  TestFolder root;
  TestFolder::write(root / "src/bin/tool", "#!/bin/sh\n");
  TestFolder::write(root / "src/readme", "text");
  ::chmod((root / "src/bin/tool").c_str(), 04755);
  ::chmod((root / "src/readme").c_str(), 0640);
  ::chmod((root / "src/bin").c_str(), 0750);
  ASSERT_EQ(::symlink("/etc/passwd", (root / "src/link").c_str()), 0);

  ASSERT_EQ(copyTree(root / "src", root / "dst"), 0);
  struct stat st;
  ASSERT_EQ(::stat((root / "dst/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root / "dst/readme").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((root / "dst/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(TestFolder::read(root / "dst/readme"), "text");
  char target[64] = {};
  ASSERT_GT(::readlink((root / "dst/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/etc/passwd");
}

TEST(FileTreeTest, CopyTreeNeverReplacesAnExistingItem) {
  TestFolder root;
  TestFolder::write(root / "src/file", "new");
  TestFolder::write(root / "dst", "old");
  EXPECT_EQ(copyTree(root / "src", root / "dst"), EEXIST);
  EXPECT_EQ(TestFolder::read(root / "dst"), "old");
  EXPECT_EQ(copyTree(root / "missing", root / "other"), ENOENT);
}

}  // namespace
}  // namespace tollan::process
