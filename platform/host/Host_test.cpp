#include "platform/host/Host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace tollan::host {
namespace {

TEST(HostTest, DmiProductNameIsTrimmedAndMissingGivesNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("host_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "sys/class/dmi/id");
  setRoot(dir.string());
  EXPECT_FALSE(dmiProductName().has_value());
  std::ofstream(dir / "sys/class/dmi/id/product_name") << "  ThinkPad X1 \n";
  EXPECT_EQ(dmiProductName().value_or(""), "ThinkPad X1");
  std::ofstream(dir / "sys/class/dmi/id/product_name") << " \n";
  EXPECT_FALSE(dmiProductName().has_value());
  setRoot("");
  std::filesystem::remove_all(dir);
}

TEST(HostTest, ReleaseVersionHasThreeNumbers) {
  EXPECT_TRUE(std::regex_match(releaseVersion(), std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_GE(processorCount(), 1);
}

}  // namespace
}  // namespace tollan::host
