/*
 * Trashes a small folder tree as root on behalf of an unprivileged user and checks both sides of
 * the move. The fixture gives each test a home that belongs to the user and an item written by the
 * root test process. The tests then look at the content, owner and info file of the copy, at name
 * clashes, at a Trash that is a link, and at refused input.
 */
#include "platform/process/Trash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include <gtest/gtest.h>

#include "testing/files/TestFolder.h"

namespace tollan::process {
namespace {

// The tests run as root (as CI does) and trash for an unprivileged user, as the uninstaller does.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip during set-up also keeps the test body from running, so no test meets a half-made
    // fixture.
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root, as the uninstaller has";
    home_ = root_ / "home";
    ::mkdir(home_.c_str(), 0700);
    // The home was just made by root with mode 0700; without this the user's identity could not
    // create .local inside it.
    ASSERT_EQ(::chown(home_.c_str(), kUser, kGroup), 0);
    TestFolder::write(root_ / "panes/Tollan.prefPane/Contents/Info", "pane");
  }

  TrashOwner owner() const { return {kUser, kGroup, home_}; }
  std::string trash(const std::string& relative) const {
    return home_ + "/.local/share/Trash/" + relative;
  }

  TestFolder root_;
  std::string home_;
};

TEST_F(TrashTest, MovesTheItemWithItsInfoAndTheUserOwnsTheCopy) {
  std::string pane = root_ / "panes/Tollan.prefPane";
  ASSERT_EQ(moveToTrash(pane, owner()), 0);

  EXPECT_FALSE(TestFolder::exists(pane));
  EXPECT_EQ(TestFolder::read(trash("files/Tollan.prefPane/Contents/Info")), "pane");
  struct stat st;
  ASSERT_EQ(::stat(trash("files/Tollan.prefPane/Contents/Info").c_str(), &st), 0);
  // Root wrote the original, so this owner shows that the copy was made under the user's identity.
  EXPECT_EQ(st.st_uid, kUser);
  // The pane's path is used as a pattern and in its plain form, so the match relies on a test
  // folder whose path holds nothing that escapePath() would change.
  EXPECT_TRUE(
      std::regex_match(TestFolder::read(trash("info/Tollan.prefPane.trashinfo")),
                       std::regex("\\[Trash Info\\]\nPath=" + pane +
                                  "\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")));
}

TEST_F(TrashTest, ASecondItemOfTheSameNameGetsANumber) {
  std::string pane = root_ / "panes/Tollan.prefPane";
  ASSERT_EQ(moveToTrash(pane, owner()), 0);
  // The first move took the whole tree away, so this builds it anew at the same path. The name is
  // now taken in the Trash, and attempt 2 gives ".2" to the copy and its info file alike.
  TestFolder::write(pane + "/Contents/Info", "second");
  ASSERT_EQ(moveToTrash(pane, owner()), 0);
  EXPECT_EQ(TestFolder::read(trash("files/Tollan.prefPane.2/Contents/Info")), "second");
  EXPECT_TRUE(TestFolder::exists(trash("info/Tollan.prefPane.2.trashinfo")));
}

// A Trash that the user turned into a link to a root-only folder: root's rights must not be
// used to write there, so nothing moves.
TEST_F(TrashTest, WritesInTheHomeOnlyWithTheUsersRights) {
  ::mkdir((root_ / "rootonly").c_str(), 0700);
  ::mkdir((home_ + "/.local").c_str(), 0700);
  ::mkdir((home_ + "/.local/share").c_str(), 0700);
  ::chown((home_ + "/.local").c_str(), kUser, kGroup);
  ::chown((home_ + "/.local/share").c_str(), kUser, kGroup);
  // trash("") ends in a slash, which is cut off because symlink() cannot create a name that ends
  // in one.
  ASSERT_EQ(
      ::symlink((root_ / "rootonly").c_str(), trash("").substr(0, trash("").size() - 1).c_str()),
      0);

  std::string pane = root_ / "panes/Tollan.prefPane";
  // Each folder down to the link already exists, which makeFolders() accepts. Making "files" then
  // leads through the link into a folder with mode 0700 owned by root, and the user's identity
  // gets EACCES.
  EXPECT_EQ(moveToTrash(pane, owner()), EACCES);
  EXPECT_TRUE(TestFolder::exists(pane + "/Contents/Info"));
  EXPECT_FALSE(TestFolder::exists(root_ / "rootonly/files"));
  EXPECT_EQ(::geteuid(), 0u);  // root's rights are back
}

TEST_F(TrashTest, NothingToTrash) {
  EXPECT_EQ(moveToTrash(root_ / "panes/Missing.prefPane", owner()), ENOENT);
  // The item does exist here; otherwise ENOENT would come first, as the item is looked up before
  // the home is checked.
  EXPECT_EQ(moveToTrash(root_ / "panes/Tollan.prefPane", {kUser, kGroup, "relative"}), EINVAL);
}

}  // namespace
}  // namespace tollan::process
