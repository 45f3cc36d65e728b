// Feeds arbitrary bytes to the push channel's handling of a received text: the trimming of the
// newline set, the classification and the JSON parser, as a hostile or broken service would send
// them. Besides memory errors (the target is built with AddressSanitizer and
// UndefinedBehaviorSanitizer), it checks what the channel relies on: the trimmed text lies inside
// the input and has no newline left at either end, trimming twice changes nothing, a payload is
// an object or an array that survives a copy and a round trip through its text (as the daemon
// copies payloads and prints them in log lines), and only a payload carries one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/core/KVPushMessage.h"

namespace {

bool isNewlineAt(std::string_view text, bool atEnd) {
  for (std::string_view newline :
       {"\n", "\v", "\f", "\r", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    if (atEnd ? text.ends_with(newline) : text.starts_with(newline))
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string_view trimmed = KVPushTrimNewlines(input);
  if (trimmed.data() < input.data() || trimmed.data() + trimmed.size() > input.data() + size)
    abort();
  if (isNewlineAt(trimmed, false) || isNewlineAt(trimmed, true))
    abort();
  if (KVPushTrimNewlines(trimmed) != trimmed)
    abort();

  const KVPushMessage message = KVPushClassifyMessage(input);
  if (KVPushClassifyMessage(trimmed).kind != message.kind)
    abort();
  if (message.kind == KVPushMessageKind::Payload) {
    if (!message.payload.is_object() && !message.payload.is_array())
      abort();
    if (!(trimmed.starts_with('[') || trimmed.starts_with('{')) ||
        !(trimmed.ends_with(']') || trimmed.ends_with('}')))
      abort();
    const nlohmann::json copy = message.payload;
    const std::string text = copy.dump();
    const KVPushMessage again = KVPushClassifyMessage(text);
    if (again.kind != KVPushMessageKind::Payload || again.payload != copy)
      abort();
  } else if (!message.payload.is_null()) {
    abort();
  }
  return 0;
}
