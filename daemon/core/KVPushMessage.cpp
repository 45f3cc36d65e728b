#include "daemon/core/KVPushMessage.h"

#include "platform/json/JsonText.h"

namespace {

// The length of the newline character that `text` starts with, or 0.
size_t leadingNewline(std::string_view text) {
  if (text.empty())
    return 0;
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c >= 0x0a && c <= 0x0d)
    return 1;
  if (text.starts_with("\xc2\x85"))
    return 2;
  if (text.starts_with("\xe2\x80\xa8") || text.starts_with("\xe2\x80\xa9"))
    return 3;
  return 0;
}

// The length of the newline character that `text` ends with, or 0.
size_t trailingNewline(std::string_view text) {
  if (text.empty())
    return 0;
  unsigned char c = static_cast<unsigned char>(text.back());
  if (c >= 0x0a && c <= 0x0d)
    return 1;
  if (text.ends_with("\xc2\x85"))
    return 2;
  if (text.ends_with("\xe2\x80\xa8") || text.ends_with("\xe2\x80\xa9"))
    return 3;
  return 0;
}

}  // namespace

std::string_view KVPushTrimNewlines(std::string_view text) {
  while (size_t n = leadingNewline(text))
    text.remove_prefix(n);
  while (size_t n = trailingNewline(text))
    text.remove_suffix(n);
  return text;
}

KVPushMessage KVPushClassifyMessage(std::string_view received) {
  const std::string_view text = KVPushTrimNewlines(received);
  KVPushMessage message;
  if (text == "yes") {
    message.kind = KVPushMessageKind::Accepted;
  } else if (text == "no") {
    message.kind = KVPushMessageKind::Refused;
  } else if (text == "r") {
    message.kind = KVPushMessageKind::Reconnect;
  } else if (text == "y") {
    message.kind = KVPushMessageKind::Notification;
  } else if (text == "k") {
    message.kind = KVPushMessageKind::KeepaliveEcho;
  } else if ((text.starts_with('[') || text.starts_with('{')) &&
             (text.ends_with(']') || text.ends_with('}'))) {
    // The brackets need not match each other: the parser decides. A text nested deeper than the
    // limit is as unparseable as a broken one.
    nlohmann::json parsed = tollan::parseJsonText(text);
    if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) {
      message.kind = KVPushMessageKind::Payload;
      message.payload = std::move(parsed);
    }
  }
  return message;
}
