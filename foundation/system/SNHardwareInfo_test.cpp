#include "foundation/system/SNHardwareInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/host/Host.h"

namespace {

namespace fs = std::filesystem;

class SNHardwareInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("hwinfo_test_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "sys/class/net");
    tollan::host::setRoot(root_.string());
  }
  void TearDown() override {
    tollan::host::setRoot("");
    fs::remove_all(root_);
  }
  void addInterface(const std::string& name, int index, const std::string& address,
                    bool device, const std::string& devtype = "") {
    fs::path dir = root_ / "sys/class/net" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "ifindex") << index << "\n";
    std::ofstream(dir / "address") << address << "\n";
    std::ofstream(dir / "type") << "1\n";
    std::ofstream(dir / "uevent") << "INTERFACE=" << name << "\n"
                                  << (devtype.empty() ? "" : "DEVTYPE=" + devtype + "\n");
    if (device)
      fs::create_directories(dir / "device");
  }
  fs::path root_;
};

TEST_F(SNHardwareInfoTest, ThePhysicalInterfaceWithTheLowestIndexGivesTheIdentity) {
  addInterface("lo", 1, "00:00:00:00:00:00", false);
  addInterface("ifb0", 2, "aa:aa:aa:aa:aa:01", false);
  addInterface("veth1", 3, "aa:aa:aa:aa:aa:02", true, "veth");
  addInterface("br0", 4, "aa:aa:aa:aa:aa:03", false, "bridge");
  addInterface("wlan0", 9, "00:11:22:33:44:55", true);
  addInterface("eth0", 5, "00:1B:63:A4:0C:7E", true);
  SNHardwareInfo info;
  EXPECT_EQ(info.macAddress().value_or("none"), "001b63a40c7e");
}

TEST_F(SNHardwareInfoTest, NoInterfaceGivesNothingThenTheIdentityOnceOneAppears) {
  addInterface("lo", 1, "00:00:00:00:00:00", false);
  SNHardwareInfo info;
  EXPECT_FALSE(info.macAddress().has_value());
  addInterface("enp1s0", 2, "52:54:00:12:34:56", true);
  EXPECT_EQ(info.macAddress().value_or("none"), "525400123456");
  // Found once, it stays.
  fs::remove_all(root_ / "sys/class/net/enp1s0");
  EXPECT_EQ(info.macAddress().value_or("none"), "525400123456");
}

TEST_F(SNHardwareInfoTest, ModelNameIsTheProductNameOrLinuxAndLookedUpOnce) {
  {
    SNHardwareInfo info;
    EXPECT_EQ(info.modelName(), "Linux");
  }
  fs::create_directories(root_ / "sys/class/dmi/id");
  std::ofstream(root_ / "sys/class/dmi/id/product_name") << "OptiPlex 7090\n";
  SNHardwareInfo info;
  EXPECT_EQ(info.modelName(), "OptiPlex 7090");
  std::ofstream(root_ / "sys/class/dmi/id/product_name") << "Other\n";
  EXPECT_EQ(info.modelName(), "OptiPlex 7090");
}

}  // namespace
