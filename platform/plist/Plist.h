// Property lists as the settings store and the hand-over files keep them: XML property-list text
// to and from nlohmann::json values. Dictionaries become objects, arrays arrays, strings strings,
// booleans booleans, integers 64-bit signed integers, reals doubles (written with enough digits to
// read back bit for bit) and data the json binary type. Dates and UIDs, which nothing here uses,
// are left out when read.
//
//   plist::ReadStatus status;
//   nlohmann::json prefs = plist::readDictionary("/usr/local/tollan/com.kelvane.tollan.plist",
//                                                &status);   // {} when missing
//   plist::writeAtomically(path, prefs, {.mode = 0644, .owner = {}, .group = {}});
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tollan::plist {

// The property-list value in `text` (XML, or the binary form), or nothing when it does not parse.
std::optional<nlohmann::json> fromText(std::string_view text);
// XML property-list text for `value`, or nothing when the value holds what a property list cannot
// (null, or integers above the signed 64-bit range).
std::optional<std::string> toXml(const nlohmann::json& value);

enum class ReadStatus {
  kOk,
  kMissing,        // no such file
  kUnreadable,     // no permission, not a regular file, or a read error
  kInvalid,        // the content is not a property list (a Warning is logged)
  kNotDictionary,  // a property list of another type (a Warning is logged)
};

// The dictionary in the file at `path`; an empty object when the file is missing, unreadable or
// holds anything but a dictionary.
nlohmann::json readDictionary(const std::string& path, ReadStatus* status = nullptr);

struct WriteOptions {
  mode_t mode = 0644;
  // Given to the file before it replaces the old one; left as created when unset.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
};

// Replaces the file at `path` with `value` as an XML property list, so that a reader sees either
// the old file or the whole new one: the text goes to a temporary file in the same folder, which
// gets its mode and owner, is synced and is then renamed over `path`. Missing folders are created
// (mode 0755). Answers 0 or an errno value (EINVAL for a value toXml() cannot write); on failure
// the old file is untouched and no temporary file is left behind.
int writeAtomically(const std::string& path,
                    const nlohmann::json& value,
                    const WriteOptions& options = {});

}  // namespace tollan::plist
