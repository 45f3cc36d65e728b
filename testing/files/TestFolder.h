// A fresh folder for one test, removed with everything in it at the end (without a shell, so
// any name is safe). Tests that need files of their own make them here.
//
//   tollan::TestFolder folder;
//   TestFolder::write(folder / "settings.plist", text);
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tollan {

class TestFolder {
 public:
  TestFolder() {
    char name[] = "/tmp/tollan_test_XXXXXX";
    path_ = ::mkdtemp(name);
    ::chmod(path_.c_str(), 0755);  // other users' steps must be able to pass through
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

 private:
  std::string path_;
};

}  // namespace tollan
