#include "platform/media/ExclusiveFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tollan {
namespace {

namespace fs = std::filesystem;

class ExclusiveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("exclusive_file_test_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

TEST_F(ExclusiveFileTest, MakesAPrivateFileAndReadsItBack) {
  mode_t old = umask(0);
  ExclusiveFile file;
  ASSERT_EQ(file.create((dir_ / "movie").string()), 0);
  umask(old);
  struct stat st {};
  ASSERT_EQ(lstat((dir_ / "movie").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(write(file.fd(), "abc", 3), 3);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(file.readAll(&bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abc");
  EXPECT_TRUE(file.exists());
  EXPECT_TRUE(file.remove());
  EXPECT_FALSE(fs::exists(dir_ / "movie"));
  EXPECT_FALSE(file.remove());
}

TEST_F(ExclusiveFileTest, NeverTakesOverWhatHasTheName) {
  std::ofstream(dir_ / "target") << "precious";
  std::ofstream(dir_ / "plain") << "someone's";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  for (const char* name : {"plain", "link", "dangling"}) {
    ExclusiveFile file;
    EXPECT_EQ(file.create((dir_ / name).string()), EEXIST) << name;
    EXPECT_EQ(file.fd(), -1);
  }
  ExclusiveFile unique;
  ASSERT_EQ(unique.createUnique((dir_ / "plain").string()), 0);
  EXPECT_EQ(unique.path().size(), (dir_ / "plain").string().size() + 6);
  EXPECT_TRUE(unique.exists());
  EXPECT_EQ(contents(dir_ / "target"), "precious");
  EXPECT_EQ(contents(dir_ / "plain"), "someone's");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
}

TEST_F(ExclusiveFileTest, LeavesAFileThatReplacedItsOwn) {
  ExclusiveFile file;
  ASSERT_EQ(file.create((dir_ / "movie").string()), 0);
  fs::remove(dir_ / "movie");
  std::ofstream(dir_ / "movie") << "other";
  EXPECT_FALSE(file.exists());
  EXPECT_FALSE(file.remove());
  EXPECT_EQ(contents(dir_ / "movie"), "other");
}

}  // namespace
}  // namespace tollan
