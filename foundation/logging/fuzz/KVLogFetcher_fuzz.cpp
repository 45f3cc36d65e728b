// Feeds arbitrary bytes to the record splitter and the record-time reader, as a damaged or
// hostile buffer file would. Besides memory errors (the target is built with AddressSanitizer
// and UndefinedBehaviorSanitizer), it checks that every record taken lies inside the input, and
// that a merged file splits back into exactly the merged records, in time order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "foundation/logging/KVLogFetcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)KVLogFetcher::recordTime(input);

  std::vector<KVLogCollectedRecord> records;
  KVLogFetcher::splitRecords(input, records);
  size_t framed = 0;
  for (const KVLogCollectedRecord& record : records) {
    if (record.bytes.empty() || record.time.seconds == 0)
      abort();
    framed += 4 + record.bytes.size();
  }
  if (framed > size)
    abort();

  const std::string merged = KVLogFetcher::mergeRecords(records);
  if (merged.size() != framed)
    abort();
  std::vector<KVLogCollectedRecord> again;
  KVLogFetcher::splitRecords(merged, again);
  if (again.size() != records.size())
    abort();
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i].bytes != records[i].bytes || !(again[i].time == records[i].time))
      abort();
    if (i > 0 && again[i].time < again[i - 1].time)
      abort();
  }
  return 0;
}
