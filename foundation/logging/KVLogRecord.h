// The log buffer file's record format, shared by the writer and the log collector.
//
// A file is a plain run of records, no header; every integer is big-endian:
//   u32 length (bytes after this field) | u16 part count | parts...
// A part is u8 key, u8 type, then the value: type 0 text (u32 byte count + UTF-8 bytes),
// type 3 int32, type 4 int64. Readers also accept type 2 (a 2-byte value) and read any other type
// like type 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kvlog {

enum PartType : uint8_t { kText = 0, kInt16 = 2, kInt32 = 3, kInt64 = 4 };

enum PartKey : uint8_t {
  kKeyKind = 0,
  kKeySeconds = 1,
  kKeyMicroseconds = 3,
  kKeyThread = 4,
  kKeyTag = 5,
  kKeyLevel = 6,
  kKeyMessage = 7,
  kKeySequence = 10,
  kKeyFileName = 11,
  kKeyLine = 12,
  kKeyBundleName = 20,
  kKeyBundleVersion = 21,
  kKeySystemName = 22,
  kKeySystemVersion = 23,
  kKeyHardware = 24,
};

enum RecordKind : int32_t { kKindMessage = 0, kKindClientInformation = 3 };

// Builds one record, keeping its length and part count up to date as parts are appended.
class RecordBuilder {
 public:
  RecordBuilder();
  void text(uint8_t key, std::string_view utf8);
  void int32(uint8_t key, int32_t value);
  void int64(uint8_t key, int64_t value);
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  void header(uint8_t key, uint8_t type);
  void finish();
  std::string bytes_;
  uint16_t parts_ = 0;
};

// Text from the platform, as UTF-8 with "?" in place of every byte that is not part of a valid
// sequence.
std::string sanitizedUTF8(std::string_view text);
// A byte string whose bytes above 0x7F are Latin-1, as UTF-8.
std::string latin1ToUTF8(std::string_view bytes);

}  // namespace kvlog
