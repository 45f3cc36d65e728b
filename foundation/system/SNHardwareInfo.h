// What this computer tells the service about itself: its model name, sent when it is registered
// as a sensor, and its sensor identity, the hardware address of its first physical network
// interface, by which the service's sensor records are matched ("ethernet_id").
#pragma once

#include <optional>
#include <string>

class SNHardwareInfo {
 public:
  // The process's one instance, created on first use and never freed.
  static SNHardwareInfo& defaultInfo();

  // The DMI product name, looked up once; "Linux" where the machine names none.
  std::string modelName();
  // 12 lower-case hex digits, or nothing when no physical interface is found (asked again on
  // the next call until found).
  std::optional<std::string> macAddress();

  // Tests make their own, to start without cached answers.
  SNHardwareInfo() = default;

 private:
  std::optional<std::string> modelName_;
  std::optional<std::string> macAddress_;
};
