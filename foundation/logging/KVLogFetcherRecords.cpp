// Reading records back from buffer files. Kept apart from the collection itself and free of
// anything but the standard library, so the fuzzer can build it on its own.
#include <algorithm>

#include "foundation/logging/KVLogFetcher.h"

namespace {

constexpr uint8_t kKeySeconds = 1;
constexpr uint8_t kKeyMilliseconds = 2;
constexpr uint8_t kKeyMicroseconds = 3;

constexpr uint8_t kTypeInt16 = 2;
constexpr uint8_t kTypeInt32 = 3;
constexpr uint8_t kTypeInt64 = 4;

uint64_t readBigEndian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The size of a part's value, which follows from its type: fixed for the integers, a 4-byte byte
// count and that many bytes for text and for every type this reader does not know. Nothing when
// even the count is cut off.
std::optional<size_t> valueSize(uint8_t type, std::string_view value) {
  switch (type) {
    case kTypeInt16:
      return 2;
    case kTypeInt32:
      return 4;
    case kTypeInt64:
      return 8;
    default:
      if (value.size() < 4)
        return std::nullopt;
      return 4 + static_cast<size_t>(readBigEndian(value, 0, 4));
  }
}

}  // namespace

std::optional<KVLogRecordTime> KVLogFetcher::recordTime(std::string_view record) {
  if (record.size() < 2)
    return std::nullopt;
  const uint64_t partCount = readBigEndian(record, 0, 2);
  size_t at = 2;
  int64_t seconds = 0;
  uint32_t microseconds = 0;
  for (uint64_t part = 0; part < partCount && (seconds == 0 || microseconds == 0); ++part) {
    // A part is read only when it lies wholly inside this record: one that claims more ends the
    // walk instead of reading on into the next record.
    if (record.size() - at < 2)
      break;
    const uint8_t key = static_cast<uint8_t>(record[at]);
    const uint8_t type = static_cast<uint8_t>(record[at + 1]);
    at += 2;
    const std::optional<size_t> size = valueSize(type, record.substr(at));
    if (!size || *size > record.size() - at)
      break;
    int64_t value = 0;
    if (type == kTypeInt32)
      value = static_cast<int32_t>(readBigEndian(record, at, 4));
    else if (type == kTypeInt64)
      value = static_cast<int64_t>(readBigEndian(record, at, 8));
    at += *size;
    switch (key) {
      case kKeySeconds:
        seconds = value;
        break;
      case kKeyMicroseconds:
        microseconds = static_cast<uint32_t>(value);  // the low 32 bits of a 64-bit value
        break;
      case kKeyMilliseconds:
        // In unsigned arithmetic, so that a hostile value cannot overflow a signed product.
        microseconds = static_cast<uint32_t>(static_cast<uint64_t>(value) * 1000u);
        break;
      default:
        break;
    }
  }
  if (seconds == 0)
    return std::nullopt;
  return KVLogRecordTime{seconds, microseconds};
}

void KVLogFetcher::splitRecords(std::string_view file, std::vector<KVLogCollectedRecord>& records) {
  size_t at = 0;
  while (file.size() - at >= 4) {
    const uint64_t length = readBigEndian(file, at, 4);
    if (file.size() - at - 4 < length)
      break;  // a cut-off last record
    const std::string_view record = file.substr(at + 4, length);
    if (std::optional<KVLogRecordTime> time = recordTime(record))
      records.push_back({*time, std::string(record)});
    at += 4 + length;
  }
}

std::string KVLogFetcher::mergeRecords(std::vector<KVLogCollectedRecord>& records) {
  std::stable_sort(
      records.begin(), records.end(),
      [](const KVLogCollectedRecord& a, const KVLogCollectedRecord& b) { return a.time < b.time; });
  size_t size = 0;
  for (const KVLogCollectedRecord& record : records)
    size += record.bytes.empty() ? 0 : 4 + record.bytes.size();
  std::string merged;
  merged.reserve(size);
  for (const KVLogCollectedRecord& record : records) {
    if (record.bytes.empty())
      continue;
    const uint32_t length = static_cast<uint32_t>(record.bytes.size());
    const char framing[4] = {char(length >> 24), char(length >> 16), char(length >> 8),
                             char(length)};
    merged.append(framing, 4);
    merged.append(record.bytes);
  }
  return merged;
}
