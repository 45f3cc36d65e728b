// Facts about this machine read from the kernel: uname, the processor count, and the files under
// /sys and /proc. Every file is read below a root that tests can redirect to a prepared tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tollan::host {

// "" reads the real files; tests point it at a folder holding e.g. sys/class/dmi/id/product_name.
void setRoot(std::string root);
const std::string& root();
// `absolutePath` below the root.
std::string path(std::string_view absolutePath);

// The whole content of a file below the root, or nothing when it cannot be read.
std::optional<std::string> readFile(std::string_view absolutePath);

struct Uname {
  std::string sysname;  // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};
Uname uname();
// The first three numbers of the kernel release, "6.1.0"; missing numbers count as 0.
std::string releaseVersion();
int processorCount();
// The DMI product name, trimmed; nothing when the machine has none.
std::optional<std::string> dmiProductName();

}  // namespace tollan::host
