#include "foundation/system/SNHardwareInfo.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/host/Host.h"

namespace {

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Virtual interfaces that may have a device link but are no network card of this machine.
bool isVirtual(const std::string& name) {
  const std::string base = tollan::host::path("/sys/class/net/" + name);
  if (exists(base + "/bridge") || exists(base + "/tun_flags"))
    return true;
  auto uevent = tollan::host::readFile("/sys/class/net/" + name + "/uevent").value_or("");
  for (const char* kind : {"DEVTYPE=bridge", "DEVTYPE=veth", "DEVTYPE=vlan", "DEVTYPE=bond"})
    if (uevent.find(kind) != std::string::npos)
      return true;
  for (const char* prefix : {"veth", "ifb", "tun", "tap", "br-", "docker", "virbr"})
    if (name.rfind(prefix, 0) == 0)
      return true;
  return false;
}

// "00:1B:63:a4:0c:7e" -> "001b63a40c7e"; nothing unless it is six bytes.
std::optional<std::string> normalisedAddress(const std::string& text) {
  std::string hex;
  for (char c : trimmed(text)) {
    if (c == ':')
      continue;
    if (!isxdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
    hex.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 12 || hex == "000000000000")
    return std::nullopt;
  return hex;
}

}  // namespace

SNHardwareInfo& SNHardwareInfo::defaultInfo() {
  static SNHardwareInfo* info = new SNHardwareInfo;
  return *info;
}

std::string SNHardwareInfo::modelName() {
  if (!modelName_)
    modelName_ = tollan::host::dmiProductName().value_or("Linux");
  return *modelName_;
}

std::optional<std::string> SNHardwareInfo::macAddress() {
  if (macAddress_)
    return macAddress_;
  DIR* dir = opendir(tollan::host::path("/sys/class/net").c_str());
  if (!dir)
    return std::nullopt;
  long bestIndex = LONG_MAX;
  std::optional<std::string> best;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "lo")
      continue;
    std::string base = "/sys/class/net/" + name;
    // A physical interface has a device behind it.
    if (!exists(tollan::host::path(base + "/device")) || isVirtual(name))
      continue;
    auto type = tollan::host::readFile(base + "/type");
    if (type && trimmed(*type) != "1")
      continue;  // not Ethernet-like (e.g. a loopback or a tunnel)
    auto index = tollan::host::readFile(base + "/ifindex");
    auto address = tollan::host::readFile(base + "/address");
    if (!index || !address)
      continue;
    auto normal = normalisedAddress(*address);
    long ifindex = strtol(index->c_str(), nullptr, 10);
    if (normal && ifindex < bestIndex) {
      bestIndex = ifindex;
      best = normal;
    }
  }
  closedir(dir);
  if (best)
    macAddress_ = best;
  return best;
}
